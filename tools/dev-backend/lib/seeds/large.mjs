export function seedLarge(state) {}
