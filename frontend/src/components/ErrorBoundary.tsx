// The page's last guard. A screen that throws while it draws would leave the window blank, and at
// every start after it when what it read is stored; the cashier gets a way out instead, and the error
// goes to the log for whoever looks after the till.
import { Component, type ReactNode } from "react";
import { pageLog } from "../lib/log";

export class RootErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    pageLog.error("A screen failed while drawing", error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="login-shell">
        <section className="login-card" role="alert" aria-labelledby="failure-title">
          <h1 id="failure-title">Something went wrong</h1>
          <button type="button" className="btn btn-primary btn-lg btn-block" onClick={() => window.location.reload()}>
            Reload
          </button>
        </section>
      </main>
    );
  }
}
