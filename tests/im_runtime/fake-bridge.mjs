export const bridge = "test";
