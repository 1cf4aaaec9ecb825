// The store back end's routes.
export function storeRoutes(backend) {
  return async (ctx) => {};
}
