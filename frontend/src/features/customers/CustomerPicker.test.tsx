// @vitest-environment happy-dom
// The customer picker on a database whose answers the test releases and a scripted back end.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { ToastProvider } from "../../components/Toasts";
import type { CustomerRef } from "../../lib/types";
import { heldDatabase, type HeldQuery } from "../../testing/fakeDatabase";
import { installFakeHttp, OFFLINE, type FakeHttp, type Reply } from "../../testing/fakeHttp";
import { CUSTOMER_SEARCH_SQL } from "./customers";
import { CustomerPicker } from "./CustomerPicker";

let queries: HeldQuery[];
let http: FakeHttp;
let chosen: (CustomerRef | null)[];

function Host({ db }: { db: ReturnType<typeof heldDatabase>["db"] }) {
  const [value, setValue] = useState<CustomerRef | null>(null);
  return (
    <CustomerPicker
      db={db}
      tenantId={1}
      payloadToken="jwt-1"
      value={value}
      onChange={(customer) => {
        chosen.push(customer);
        setValue(customer);
      }}
    />
  );
}

function show(...replies: Reply[]) {
  http = installFakeHttp(...replies);
  const held = heldDatabase((fn) => act(fn));
  queries = held.queries;
  chosen = [];
  render(
    <ToastProvider>
      <Host db={held.db} />
    </ToastProvider>,
  );
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  http.uninstall();
  vi.restoreAllMocks();
});

const search = (text: string) =>
  fireEvent.change(screen.getByPlaceholderText("Search customer by name or phone..."), { target: { value: text } });
const results = () => [...document.querySelectorAll(".customer-picker-results button")].map((b) => b.textContent);
const addOffer = () => screen.queryByRole("button", { name: /^\+ Add / })?.textContent ?? null;
const toasts = () =>
  [...document.querySelectorAll(".toast-item")].map(
    (t) => `${t.className.replace("toast-item toast-", "")}: ${t.textContent}`,
  );
const customer = (id: number | string, name: string, phone: string | null) => ({ id, name, phone });

it("searches name and phone anywhere with the trimmed text; only the latest answer shows", async () => {
  show();
  search("   ");
  expect(queries).toEqual([]);
  expect(addOffer()).toBeNull();
  search(" 71");
  search(" 712 ");
  expect(queries.map((q) => [q.sql, q.params])).toEqual([
    [CUSTOMER_SEARCH_SQL, [1, "%71%", "%71%"]],
    [CUSTOMER_SEARCH_SQL, [1, "%712%", "%712%"]],
  ]);
  await queries[1].answer([customer("4", "Wanjiru Kamau", "0712345000")]);
  await queries[0].answer([customer("4", "Wanjiru Kamau", "0712345000"), customer("9", "Otieno", null)]);
  expect(results()).toEqual(["Wanjiru Kamau (0712345000)"]);
  await queries[1].fail("no answer");
  expect(results()).toEqual(["Wanjiru Kamau (0712345000)"]);
});

it("offers to add only when nothing matches; selecting keeps the search for Change", async () => {
  show();
  search("Wan");
  expect(addOffer()).toBe('+ Add "Wan" as a new customer');
  await queries[0].answer([customer("4", "Wanjiru Kamau", "0712345000"), customer("9", "Wanda", null)]);
  expect(addOffer()).toBeNull();
  expect(results()).toEqual(["Wanjiru Kamau (0712345000)", "Wanda"]);
  fireEvent.click(screen.getByText("Wanda"));
  expect(chosen).toEqual([customer("9", "Wanda", null)]);
  expect(document.querySelector(".customer-picker-selected")!.textContent).toBe("Customer: WandaChange");
  fireEvent.click(screen.getByRole("button", { name: "Change" }));
  expect(chosen.at(-1)).toBeNull();
  expect(results()).toEqual(["Wanjiru Kamau (0712345000)", "Wanda"]);
});

// Opens the add form for the name and types the phone.
async function fillForm(name: string, phone: string) {
  search(name);
  await queries.at(-1)!.answer([]);
  fireEvent.click(screen.getByRole("button", { name: /^\+ Add / }));
  fireEvent.change(screen.getByPlaceholderText("Phone e.g. 0712345678"), { target: { value: phone } });
}

it("an invalid number is refused before anything is sent; a blank one cannot be sent", async () => {
  show();
  await fillForm("Test Customer", "   ");
  expect(screen.getByRole("button", { name: "Add customer" }).hasAttribute("disabled")).toBe(true);
  fireEvent.change(screen.getByPlaceholderText("Phone e.g. 0712345678"), { target: { value: "0812345678" } });
  fireEvent.click(screen.getByRole("button", { name: "Add customer" }));
  expect(toasts()).toEqual(["error: Enter a valid Kenyan phone number, e.g. 0712345678."]);
  expect(http.sent).toEqual([]);
  // Every change of the search closes the form; the phone stays for the next one.
  search("Test Customer2");
  expect(screen.queryByPlaceholderText("Phone e.g. 0712345678")).toBeNull();
  await queries.at(-1)!.answer([]);
  fireEvent.click(screen.getByRole("button", { name: /^\+ Add / }));
  expect((screen.getByPlaceholderText("Phone e.g. 0712345678") as HTMLInputElement).value).toBe("0812345678");
});

it.each([
  [
    "the created record",
    { status: 201, body: JSON.stringify({ doc: { id: 31, name: "Test Customer", phone: "0712345678", tenant: 1 } }) },
    customer("31", "Test Customer", "0712345678"),
  ],
  [
    "a reply without doc is the customer itself",
    { status: 201, body: JSON.stringify({ id: 32, name: "Test Customer" }) },
    customer("32", "Test Customer", null),
  ],
])(
  "adding selects %s, its id as text, and sends the normalised number with the token",
  async (_what, reply, selected) => {
    show(reply);
    await fillForm("  Test Customer ", " +254 712-345-678 ");
    fireEvent.click(screen.getByRole("button", { name: "Add customer" }));
    expect(screen.getByRole("button", { name: "Adding..." }).hasAttribute("disabled")).toBe(true);
    await waitFor(() => expect(chosen).toEqual([selected]));
    expect(
      http.sent.map(({ method, url, headers, body }) => ({
        method,
        path: new URL(url).pathname,
        auth: headers.Authorization,
        body,
      })),
    ).toEqual([
      {
        method: "POST",
        path: "/api/customers",
        auth: "JWT jwt-1",
        body: '{"name":"Test Customer","phone":"0712345678"}',
      },
    ]);
    expect(toasts()).toEqual(["success: Customer added"]);
    // Changing back to the search face shows it emptied.
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    expect((screen.getByPlaceholderText("Search customer by name or phone...") as HTMLInputElement).value).toBe("");
    expect(screen.queryByPlaceholderText("Phone e.g. 0712345678")).toBeNull();
  },
);

it.each([
  [
    "a refusal shows the back end's words",
    { status: 400, body: JSON.stringify({ errors: [{ message: "Phone already exists" }] }) },
    "error: Phone already exists",
  ],
  [
    "a refusal without words",
    { status: 500, body: "<html>oops</html>" },
    "error: Failed to add customer - are you online?",
  ],
  [
    "no reply at all",
    { status: OFFLINE, body: "error sending request for url (http://localhost:3011/api/customers)" },
    "error: Failed to add customer: error sending request for url (http://localhost:3011/api/customers)",
  ],
])("%s, and the form stays as it was", async (_what, reply, toast) => {
  show(reply);
  await fillForm("Test Customer", "0712345678");
  fireEvent.click(screen.getByRole("button", { name: "Add customer" }));
  await waitFor(() => expect(toasts()).toEqual([toast]));
  expect(chosen).toEqual([]);
  expect((screen.getByPlaceholderText("Phone e.g. 0712345678") as HTMLInputElement).value).toBe("0712345678");
  expect(screen.getByRole("button", { name: "Add customer" }).hasAttribute("disabled")).toBe(false);
});
