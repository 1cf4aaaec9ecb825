// The till's mark: a receipt on a teal tile, the same drawing as the page icon and the window icon.
export function BrandMark({ size = 64 }: { size?: number }) {
  return (
    <svg
      className="brand-mark"
      width={size}
      height={size}
      viewBox="0 0 32 32"
      role="img"
      aria-label="Quorvel Till"
    >
      <rect x="1" y="1" width="30" height="30" rx="7" fill="#0f766e" />
      <path
        d="M9 6h14v19l-2.33-1.75L18.33 25 16 23.25 13.67 25l-2.34-1.75L9 25z"
        fill="#f8fafc"
      />
      <rect x="12" y="10" width="8" height="2" rx="1" fill="#0f766e" />
      <rect x="12" y="14" width="8" height="2" rx="1" fill="#0f766e" />
      <rect x="12" y="18" width="5" height="2" rx="1" fill="#f59e0b" />
    </svg>
  );
}
