import { BrandIcon } from "./icons";

// The till's mark: the brand icon in the primary colour on its dark square, in both schemes.
export function BrandMark({ label }: { label?: string }) {
  return (
    <div className="brand-mark" role={label ? "img" : undefined} aria-label={label}>
      <BrandIcon />
    </div>
  );
}
