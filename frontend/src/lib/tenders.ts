// How a sale is paid, in the order the till offers them. The value is what the order stores and the
// receipt prints; the label is what the buttons and the sale's toast show. No tender calls a payment
// service: the cashier takes the money and the till records how.
export const TENDER_TYPES = [
  { value: "cash", label: "Cash" },
  { value: "mpesa", label: "M-Pesa" },
  { value: "credit", label: "Credit" },
] as const;

export type Tender = (typeof TENDER_TYPES)[number]["value"];

export const tenderLabel = (value: string): string => TENDER_TYPES.find((t) => t.value === value)?.label ?? value;
