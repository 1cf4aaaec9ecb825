// The HTTP plugin as a scripted back end: each request gets the next scripted reply, and is
// recorded as method, URL, headers (a record) and body text.
import { installFakeShell, type FakeShell } from "./fakeShell";

export interface Sent {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string | null;
}

export interface Reply {
  status: number;
  body?: string;
}

export interface FakeHttp extends FakeShell {
  sent: Sent[];
}

export function installFakeHttp(...replies: Reply[]): FakeHttp {
  const sent: Sent[] = [];
  const queue = [...replies];
  const bodies = new Map<number, number[][]>();
  let nextRid = 1;
  const shell = installFakeShell((command, args) => {
    switch (command) {
      case "plugin:http|fetch": {
        const config = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: number[] | null };
        sent.push({
          method: config.method,
          url: config.url,
          headers: Object.fromEntries(config.headers),
          body: config.data === null ? null : new TextDecoder().decode(Uint8Array.from(config.data)),
        });
        return nextRid++;
      }
      case "plugin:http|fetch_send": {
        const reply = queue.shift();
        if (!reply) throw "no reply scripted";
        const rid = nextRid++;
        const bytes = [...new TextEncoder().encode(reply.body ?? "")];
        bodies.set(rid, bytes.length ? [[...bytes, 0], [1]] : [[1]]);
        return { status: reply.status, statusText: "", url: sent.at(-1)!.url, headers: [], rid };
      }
      case "plugin:http|fetch_read_body":
        return bodies.get(args.rid as number)!.shift();
      default:
        return null;
    }
  });
  return { ...shell, sent };
}
