export function seedDemo(state) {}
