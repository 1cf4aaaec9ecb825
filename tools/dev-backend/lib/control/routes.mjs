// The control API for tests.
export function controlRoutes(backend) {
  return async (ctx) => {};
}
