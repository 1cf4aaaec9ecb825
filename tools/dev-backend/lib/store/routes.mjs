// The store back end's routes. Each names its method, its path (a text, or a pattern whose first
// group is the id in the path) and whether it takes a sign-in token; the request rules run before
// any of them. A path or method outside the table answers 404 in JSON.
//
// The state is read from the back end at every request: the control API may replace it.
import { admit } from "./rules.mjs";
import { errorOf } from "./fields.mjs";
import { authRoutes } from "./auth.mjs";
import { shiftRoutes } from "./shifts.mjs";
import { customerRoutes } from "./customers.mjs";
import { orderRoutes } from "./orders.mjs";
import { uploadRoutes } from "./uploads.mjs";
import { crudRoutes } from "./crud.mjs";
import { versionRoutes } from "./version.mjs";

const ROUTES = [
  ...authRoutes,
  ...shiftRoutes,
  ...customerRoutes,
  ...orderRoutes,
  ...uploadRoutes,
  ...crudRoutes,
  ...versionRoutes,
];

function match(method, path) {
  for (const route of ROUTES) {
    if (route.method !== method) continue;
    if (typeof route.path === "string") {
      if (route.path === path) return { route, params: {} };
      continue;
    }
    const found = route.path.exec(path);
    if (!found) continue;
    try {
      return { route, params: { id: decodeURIComponent(found[1]) } };
    } catch {
      return null;
    }
  }
  return null;
}

export function storeRoutes(backend) {
  return async (ctx) => {
    const found = match(ctx.method, ctx.path);
    if (!found) return ctx.send(404, errorOf("Not Found"));
    const state = backend.state;
    const request = admit(ctx, state, found.route.token);
    if (!request) return;
    await found.route.handle(ctx, state, { ...request, params: found.params });
  };
}
