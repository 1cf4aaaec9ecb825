// The HTTP plugin as a scripted back end: each request gets the next scripted reply, and is
// recorded as method, URL, headers (a record) and body text.
import { installFakeShell, type FakeShell, type Script } from "./fakeShell";

export interface Sent {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string | null;
}

export interface Reply {
  status: number;
  body?: string;
  // The reply comes once this settles, for a test that acts while the request is out.
  after?: Promise<unknown>;
}

export interface FakeHttp extends FakeShell {
  sent: Sent[];
}

// The plugin's three steps as a script of the fake shell, for fakes that answer other commands too;
// a command that is not the plugin's yields undefined.
export function httpScript(...replies: Reply[]): { script: Script; sent: Sent[]; queue: Reply[] } {
  const sent: Sent[] = [];
  const queue = [...replies];
  const bodies = new Map<number, number[][]>();
  const urls = new Map<number, string>();
  let nextRid = 1;
  const script: Script = (command, args) => {
    switch (command) {
      case "plugin:http|fetch": {
        const config = args.clientConfig as {
          method: string;
          url: string;
          headers: [string, string][];
          data: number[] | null;
        };
        sent.push({
          method: config.method,
          url: config.url,
          headers: Object.fromEntries(config.headers),
          body: config.data === null ? null : new TextDecoder().decode(Uint8Array.from(config.data)),
        });
        urls.set(nextRid, config.url);
        return nextRid++;
      }
      case "plugin:http|fetch_send": {
        const reply = queue.shift();
        if (!reply) throw "no reply scripted";
        const url = urls.get(args.rid as number)!;
        const answer = () => {
          if (reply.status === OFFLINE) throw reply.body ?? "error sending request";
          const rid = nextRid++;
          const bytes = [...new TextEncoder().encode(reply.body ?? "")];
          bodies.set(rid, bytes.length ? [[...bytes, 0], [1]] : [[1]]);
          return { status: reply.status, statusText: "", url, headers: [], rid };
        };
        return reply.after ? reply.after.then(answer) : answer();
      }
      case "plugin:http|fetch_read_body":
        return bodies.get(args.rid as number)!.shift();
      case "plugin:http|fetch_cancel":
      case "plugin:http|fetch_cancel_body":
        return null;
      default:
        return undefined;
    }
  };
  return { script, sent, queue };
}

// A reply of this status is no answer at all: the request fails with the reply's body as its error.
export const OFFLINE = -1;

export function installFakeHttp(...replies: Reply[]): FakeHttp {
  const { script, sent } = httpScript(...replies);
  const shell = installFakeShell((command, args) => script(command, args) ?? null);
  return { ...shell, sent };
}
