// The till's line icons: 24 by 24, stroked in the text colour, hidden from assistive technology.
import type { ReactElement } from "react";

export interface IconProps {
  className?: string;
}

export function makeIcon(shapes: ReactElement[], displayName: string) {
  function Icon({ className = "icon" }: IconProps) {
    return (
      <svg
        className={className}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
      >
        {shapes}
      </svg>
    );
  }
  Icon.displayName = displayName;
  return Icon;
}

const arcs = [
  <path key="a1" d="M2 8.5a15 15 0 0 1 20 0" />,
  <path key="a2" d="M5 12a10.5 10.5 0 0 1 14 0" />,
  <path key="a3" d="M8.5 15.5a5 5 0 0 1 7 0" />,
];

export const SearchIcon = makeIcon(
  [<circle key="c" cx="11" cy="11" r="7" />, <path key="h" d="m20 20-4-4" />],
  "SearchIcon",
);

export const OnlineIcon = makeIcon(
  [...arcs, <circle key="d" cx="12" cy="19" r="1.2" fill="currentColor" />],
  "OnlineIcon",
);

export const OfflineIcon = makeIcon(
  [
    <path key="a1" d="M2 8.5a15 15 0 0 1 6-3.4M14 5.1a15 15 0 0 1 8 3.4" />,
    <path key="a2" d="M5 12a10.5 10.5 0 0 1 4-2.3M15.5 10a10.5 10.5 0 0 1 3.5 2" />,
    <path key="a3" d="M8.5 15.5a5 5 0 0 1 7 0" />,
    <circle key="d" cx="12" cy="19" r="1.2" fill="currentColor" />,
    <path key="x" d="m3 3 18 18" />,
  ],
  "OfflineIcon",
);

export const ClockIcon = makeIcon(
  [<circle key="c" cx="12" cy="12" r="9" />, <path key="h" d="M12 7v5l3 2" />],
  "ClockIcon",
);

export const ShieldIcon = makeIcon(
  [<path key="s" d="M12 3 5 6v5c0 4.5 3 8.4 7 10 4-1.6 7-5.5 7-10V6z" />],
  "ShieldIcon",
);

export const PrinterIcon = makeIcon(
  [
    <path key="t" d="M7 8V3h10v5" />,
    <rect key="b" x="3" y="8" width="18" height="9" rx="2" />,
    <path key="o" d="M7 14h10v7H7z" />,
  ],
  "PrinterIcon",
);

export const CloseIcon = makeIcon([<path key="x" d="M6 6l12 12M18 6 6 18" />], "CloseIcon");

export const PlusIcon = makeIcon([<path key="p" d="M12 5v14M5 12h14" />], "PlusIcon");

export const MinusIcon = makeIcon([<path key="m" d="M5 12h14" />], "MinusIcon");

export const EmptyCartIcon = makeIcon(
  [
    <path key="l" d="M3 8 5 4h14l2 4" />,
    <path key="b" d="M4 8h16v11a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z" />,
    <path key="h" d="M10 12h4" />,
  ],
  "EmptyCartIcon",
);

export const ResumeIcon = makeIcon(
  [<path key="a" d="M9 14 4 9l5-5" />, <path key="t" d="M4 9h10a6 6 0 0 1 0 12h-3" />],
  "ResumeIcon",
);

export const ReceiptIcon = makeIcon(
  [<path key="r" d="M6 3h12v18l-2-1.5-2 1.5-2-1.5-2 1.5-2-1.5L6 21z" />, <path key="l" d="M9 8h6M9 12h6M9 16h4" />],
  "ReceiptIcon",
);

export const BrandIcon = makeIcon(
  [<path key="w" d="M14.7 6.3a4 4 0 0 0-5.4 5.4L3.5 17.5a1.4 1.4 0 0 0 2 2l5.8-5.8a4 4 0 0 0 5.4-5.4l-2.5 2.5-2-2z" />],
  "BrandIcon",
);

export const ICONS = {
  SearchIcon,
  OnlineIcon,
  OfflineIcon,
  ClockIcon,
  ShieldIcon,
  PrinterIcon,
  CloseIcon,
  PlusIcon,
  MinusIcon,
  EmptyCartIcon,
  ResumeIcon,
  ReceiptIcon,
  BrandIcon,
};
