// Short messages in one stack at the bottom right; each lives exactly 4 s from its own start.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";

export type ToastVariant = "info" | "success" | "error";

export interface ToastEntry {
  id: number;
  message: string;
  variant: ToastVariant;
}

export type ShowToast = (message: string, variant?: ToastVariant) => void;

export const TOAST_LIFETIME_MS = 4000;
export const OUTSIDE_PROVIDER = "useToast must be used within a ToastProvider";

const ToastContext = createContext<ShowToast | null>(null);

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<ToastEntry[]>([]);
  const nextId = useRef(0);
  // The toasts' timers go with the provider: none fires into a page that is no longer there.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  // One function for the provider's life, so that effects may depend on it without re-running.
  const showToast = useCallback<ShowToast>((message, variant = "info") => {
    const id = nextId.current++;
    setToasts((list) => [...list, { id, message, variant }]);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setToasts((list) => list.filter((t) => t.id !== id));
    }, TOAST_LIFETIME_MS);
    timers.current.add(timer);
  }, []);

  return (
    <ToastContext.Provider value={showToast}>
      {children}
      <div className="toast-stack" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={`toast-item toast-${t.variant}`}>
            {t.message}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): { showToast: ShowToast } {
  const showToast = useContext(ToastContext);
  if (!showToast) throw new Error(OUTSIDE_PROVIDER);
  return { showToast };
}
