// How a sale is paid, in the order the till offers them. The value is what the order stores and the
// receipt prints; the label is what the buttons and the sale's toast show. No tender calls a payment
// service: the cashier takes the money and the till records how.
export const TENDER_TYPES = [
  { value: "cash", label: "Cash" },
  { value: "mpesa", label: "M-Pesa" },
  { value: "credit", label: "Credit" },
] as const;

// The label of a tender value; a value the till does not offer shows as itself.
export const tenderLabel = (value: string): string => TENDER_TYPES.find((t) => t.value === value)?.label ?? value;
