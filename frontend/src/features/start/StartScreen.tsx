import { BrandMark } from "../../components/BrandMark";
import { PRODUCT_NAME } from "../../lib/config";

// The first screen the till shows while it has nothing else to show yet.
export function StartScreen() {
  return (
    <main className="start-screen">
      <section className="start-card" aria-labelledby="start-title">
        <BrandMark label={PRODUCT_NAME} />
        <h1 id="start-title">{PRODUCT_NAME}</h1>
        <p className="start-tagline">Point of sale for the shop counter</p>
      </section>
    </main>
  );
}
