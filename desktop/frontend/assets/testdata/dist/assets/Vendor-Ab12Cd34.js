export const vendor = "vendor";
