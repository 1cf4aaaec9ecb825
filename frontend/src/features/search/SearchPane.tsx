// The left pane: the search box and what it finds. Every change of the text searches at once; Enter
// adds the first hit of the text in the box, so a scanner that types a barcode and Enter adds the
// product in one stroke.
//
// A scanner types faster than a search answers: when its Enter comes, the hits on screen may still
// be those of a shorter or earlier text (the answers in between were overtaken), and the first of
// them is not the product scanned. So Enter acts on the answer for the text in the box, and when that
// answer is still on its way, it waits for it; typing on forgets the Enter. An Enter that finds
// nothing leaves the text selected, so that the next scan replaces it rather than being appended.
import { memo, useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { BrandIcon, SearchIcon } from "../../components/icons";
import type { ReadDatabase } from "../../lib/db";
import { pageLog } from "../../lib/log";
import { formatAmount } from "../../lib/money";
import { useLatestQuery } from "../../lib/useLatestQuery";
import type { Id, ProductHit } from "../../lib/types";
import { searchProducts } from "./productSearch";

export interface SearchPaneProps {
  db: ReadDatabase;
  tenantId: Id | null;
  storeId: Id | null;
  // Adds one unit of the hit; true when it went into the cart, which empties the search.
  onAdd: (hit: ProductHit) => boolean;
  // While the cart cannot change, the cards cannot be pressed; Enter still reaches `onAdd`.
  locked?: boolean;
  // The box, for a screen that gives the focus back to it.
  inputRef?: RefObject<HTMLInputElement | null>;
}

const NO_HITS: ProductHit[] = [];
const warn = (error: unknown) => pageLog.warn("Product search failed", error);

function EmptyState({ icon, title, hint }: { icon: "brand" | "search"; title: string; hint: string }) {
  return (
    <div className="pane-empty-state">
      {icon === "brand" ? <BrandIcon /> : <SearchIcon />}
      <p className="pane-empty-state-title">{title}</p>
      <p className="pane-empty-state-hint">{hint}</p>
    </div>
  );
}

// Drawn again only when its hit changes: a keystroke redraws the box, not the grid under it.
const ProductCard = memo(function ProductCard({
  hit,
  onAdd,
  locked,
}: {
  hit: ProductHit;
  onAdd: (hit: ProductHit) => void;
  locked: boolean;
}) {
  const out = hit.stock_on_hand <= 0;
  const unpriced = hit.sell_price === null;
  return (
    <button
      type="button"
      className={`product-card${out ? " is-out-of-stock" : ""}${unpriced ? " is-unpriced" : ""}`}
      disabled={out || unpriced || locked}
      onClick={() => onAdd(hit)}
    >
      <div className="product-card-name">{hit.name}</div>
      <div className="product-card-meta">{hit.sku}</div>
      <div className="product-card-row">
        <span className="product-card-price">{unpriced ? "No price" : formatAmount(hit.sell_price!)}</span>
        <span className={`product-card-stock${out ? " is-out" : ""}`}>
          {out ? "Out of stock" : `${hit.stock_on_hand} in stock`}
        </span>
      </div>
    </button>
  );
});

export function SearchPane({ db, tenantId, storeId, onAdd, locked = false, inputRef }: SearchPaneProps) {
  const [text, setText] = useState("");
  const ownInput = useRef<HTMLInputElement>(null);
  const input = inputRef ?? ownInput;
  const trimmed = text.trim();
  const key = JSON.stringify([text, tenantId, storeId]);
  const found = useLatestQuery(
    key,
    trimmed === "" ? null : () => searchProducts(db, trimmed, tenantId, storeId),
    NO_HITS,
    warn,
  );
  const results = found.value;
  // The key of an Enter that waits for its answer.
  const enterFor = useRef<string | null>(null);

  // A change of store starts the search afresh.
  useEffect(() => setText(""), [storeId]);

  const add = useCallback(
    (hit: ProductHit) => {
      if (onAdd(hit)) setText("");
    },
    [onAdd],
  );

  const enter = () => {
    if (trimmed === "") return;
    if (found.key !== key) {
      enterFor.current = key;
      return;
    }
    if (results.length > 0) add(results[0]);
    else input.current?.select();
  };

  useEffect(() => {
    if (enterFor.current === null || enterFor.current !== found.key) return;
    enterFor.current = null;
    if (found.value.length > 0) add(found.value[0]);
    else input.current?.select();
  }, [found, add, input]);

  let body;
  if (storeId === null || storeId === undefined) {
    body = (
      <EmptyState
        icon="brand"
        title="Select a branch to start selling"
        hint="Use the branch switcher at the top of the screen to pick a store."
      />
    );
  } else if (results.length > 0) {
    body = (
      <div className="search-results-grid">
        {results.map((hit) => (
          <ProductCard key={hit.id} hit={hit} onAdd={add} locked={locked} />
        ))}
      </div>
    );
  } else if (trimmed !== "") {
    body = (
      <EmptyState
        icon="search"
        title={`No products match \u201c${trimmed}\u201d`}
        hint="Try a different name, SKU, or scan the barcode directly."
      />
    );
  } else {
    body = (
      <EmptyState
        icon="brand"
        title="Ready to sell"
        hint="Scan a barcode or start typing to add a product to the sale."
      />
    );
  }

  return (
    <section className="till-search-pane">
      <div className="search-box">
        <SearchIcon />
        <input
          ref={input}
          type="text"
          autoFocus
          aria-label="Search products"
          placeholder="Scan barcode or search by name/SKU..."
          value={text}
          onChange={(e) => {
            enterFor.current = null;
            setText(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") enter();
          }}
        />
      </div>
      {body}
    </section>
  );
}
