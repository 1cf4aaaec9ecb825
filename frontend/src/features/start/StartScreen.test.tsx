import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { StartScreen } from "./StartScreen";

describe("StartScreen", () => {
  it("names the product in its heading and labels its section by it", () => {
    const html = renderToStaticMarkup(<StartScreen />);
    expect(html).toMatch(/<h1 id="start-title">Quorvel Till<\/h1>/);
    expect(html).toContain('aria-labelledby="start-title"');
    expect(html).toContain('aria-label="Quorvel Till"');
  });
});
