// The page's HTTP client: requests made by the native HTTP plugin, which admits only the URLs of its
// allow-list, answered as a web `Response`.
import { invoke } from "./invoke";

export const REQUEST_CANCELLED = "Request cancelled";
// The start of the failure of a reply whose status a web response cannot carry.
export const UNREADABLE_STATUS = "The back end answered with an HTTP status outside 200 to 599:";

// The plugin's own options; the till leaves all four out.
export interface PluginOptions {
  maxRedirections?: number;
  connectTimeout?: number;
  proxy?: unknown;
  danger?: unknown;
}

export type HttpInit = RequestInit & PluginOptions;

interface SendReply {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

const NO_BODY = new Set([101, 103, 204, 205, 304]);

// A web response whose `url` and `headers` are the native reply's: the final URL after redirects and
// every header as sent (a response made in the page could hold neither), on its clones too.
class PluginResponse extends Response {
  readonly #url: string;
  readonly #headers: Headers;

  constructor(body: ReadableStream<Uint8Array> | null, init: ResponseInit, url: string, headers: Headers) {
    super(body, init);
    this.#url = url;
    this.#headers = headers;
  }

  override get url(): string {
    return this.#url;
  }

  override get headers(): Headers {
    return this.#headers;
  }

  override clone(): Response {
    const copy = super.clone();
    return new PluginResponse(
      copy.body,
      { status: this.status, statusText: this.statusText },
      this.#url,
      this.#headers,
    );
  }
}

const cancelled = () => new Error(REQUEST_CANCELLED);

// Rejects with "Request cancelled" when the signal is aborted before or during the request, with
// `UNREADABLE_STATUS` and the status for a reply outside 200 to 599; any other failure is the
// plugin's error value unchanged.
export async function httpFetch(input: string | URL, init: HttpInit = {}): Promise<Response> {
  const signal = init.signal ?? undefined;
  if (signal?.aborted) throw cancelled();

  const { maxRedirections, connectTimeout, proxy, danger } = init;
  delete init.maxRedirections;
  delete init.connectTimeout;
  delete init.proxy;
  delete init.danger;

  const request = new Request(input, init);
  const bytes = new Uint8Array(await request.arrayBuffer());
  const data = bytes.length === 0 ? null : Array.from(bytes);

  // The caller's headers win; the request adds what it sets itself (the content type of a text body).
  const headers = new Headers(init.headers);
  request.headers.forEach((value, name) => {
    if (!headers.has(name)) headers.set(name, value);
  });
  const headerList: [string, string][] = [];
  headers.forEach((value, name) => headerList.push([name, String(value)]));

  if (signal?.aborted) throw cancelled();

  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: {
      method: request.method,
      url: request.url,
      headers: headerList,
      data,
      maxRedirections,
      connectTimeout,
      proxy,
      danger,
    },
  });
  if (signal?.aborted) {
    await invoke("plugin:http|fetch_cancel", { rid });
    throw cancelled();
  }
  const cancelRequest = () => void invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  signal?.addEventListener("abort", cancelRequest, { once: true });

  let reply: SendReply;
  try {
    reply = await invoke<SendReply>("plugin:http|fetch_send", { rid });
  } finally {
    signal?.removeEventListener("abort", cancelRequest);
  }
  if (signal?.aborted) throw cancelled();

  const bodyRid = reply.rid;
  if (reply.status < 200 || reply.status > 599) {
    // The native side reads any three-digit status, but a web response holds only 200 to 599 (its
    // constructor throws a RangeError for the rest). The body the plugin keeps for it would never be
    // read: it is dropped, and the request fails with a text of its own.
    if (!NO_BODY.has(reply.status)) await invoke("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => {});
    throw new Error(`${UNREADABLE_STATUS} ${reply.status}`);
  }
  const body = NO_BODY.has(reply.status) ? null : bodyStream(bodyRid, signal);
  return new PluginResponse(
    body,
    { status: reply.status, statusText: reply.statusText },
    reply.url,
    new Headers(reply.headers),
  );
}

// Each read asks the plugin for the next chunk; the reply's last byte says whether it is one (0) or
// the end (1). A failed read, an abort or a cancel drops the body on the native side.
function bodyStream(rid: number, signal: AbortSignal | undefined): ReadableStream<Uint8Array> {
  let finished = false;
  const cancelBody = () => invoke("plugin:http|fetch_cancel_body", { rid }).catch(() => {});
  let onAbort: (() => void) | undefined;
  const finish = () => {
    finished = true;
    if (onAbort) signal?.removeEventListener("abort", onAbort);
  };
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (!signal) return;
      onAbort = () => {
        if (finished) return;
        finish();
        controller.error(cancelled());
        void cancelBody();
      };
      signal.addEventListener("abort", onAbort, { once: true });
    },
    async pull(controller) {
      if (finished) return;
      let chunk: number[];
      try {
        chunk = await invoke<number[]>("plugin:http|fetch_read_body", { rid });
      } catch (error) {
        if (finished) return;
        finish();
        controller.error(error);
        await cancelBody();
        return;
      }
      if (finished) return;
      if (chunk.length === 0 || chunk[chunk.length - 1] === 1) {
        finish();
        controller.close();
        return;
      }
      controller.enqueue(Uint8Array.from(chunk.slice(0, -1)));
    },
    async cancel() {
      if (finished) return;
      finish();
      await cancelBody();
    },
  });
}
