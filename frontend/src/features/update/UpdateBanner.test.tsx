// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { installFakeTill, type FakeTill } from "../../testing/fakeTill";
import { UpdateBanner } from "./UpdateBanner";

let till: FakeTill;
afterEach(() => {
  cleanup();
  till.uninstall();
  vi.restoreAllMocks();
});

const INFO = {
  currentVersion: "0.1.10",
  latestVersion: "0.2.0",
  downloadUrl: "https://updates.quorvel.test/latest/QuorvelTill-Setup.exe",
};

it("hands the download to the URL opener; a failing opener is logged under the page's prefix and the banner stays", async () => {
  till = installFakeTill();
  const logged: unknown[][] = [];
  vi.spyOn(console, "error").mockImplementation((...line) => void logged.push(line));
  render(<UpdateBanner info={INFO} />);
  const banner = screen.getByRole("button");
  expect(banner.textContent).toBe("A newer version (v0.2.0) is available - you're on v0.1.10. Tap to download.");
  await act(async () => void fireEvent.click(banner));
  expect(till.native()).toEqual([`plugin:opener|open_url {"url":"${INFO.downloadUrl}"}`]);
  expect(logged).toEqual([]);

  till.failCommand("plugin:opener|open_url", "Not allowed to open url");
  await act(async () => void fireEvent.click(banner));
  expect(logged).toEqual([["[Ostrel]: openUrl failed", "Not allowed to open url"]]);
  expect(screen.getByRole("button")).toBe(banner);
});
