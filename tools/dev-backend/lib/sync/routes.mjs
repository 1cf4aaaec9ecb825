// The sync service's routes.
export function syncRoutes(backend) {
  return async (ctx) => {};
}
