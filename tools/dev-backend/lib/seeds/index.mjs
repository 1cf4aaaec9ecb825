// Seeds for an empty state.
export async function applySeed(state, name, options = {}) {
  switch (name) {
    case "demo":
      return (await import("./demo.mjs")).seedDemo(state, options);
    case "large":
      return (await import("./large.mjs")).seedLarge(state, options);
    case "empty":
      return;
    default:
      throw new Error(`unknown seed ${name}`);
  }
}
