import { BrandMark } from "../../components/BrandMark";
import { PRODUCT_NAME } from "../../lib/config";

export type DatabaseState = "opening" | "ready" | "failed";

// The first screen the till shows while it has nothing else to show yet. Whether the local database
// opened is carried on the frame for whoever looks after the till (and for automation); the cashier
// has nothing to do about it here.
export function StartScreen({ database = "opening" }: { database?: DatabaseState }) {
  return (
    <main className="start-screen" data-database={database}>
      <section className="start-card" aria-labelledby="start-title">
        <BrandMark label={PRODUCT_NAME} />
        <h1 id="start-title">{PRODUCT_NAME}</h1>
        <p className="start-tagline">Point of sale for the shop counter</p>
      </section>
    </main>
  );
}
