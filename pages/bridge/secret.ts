// The system's secret store (Secret Service; a file only the user can read where none answers).
// Only the program's own windows may use it.
import { callService } from "./core";

export const getSecret = (key: string) => callService<string | null>("secret", "get", { key });
export const setSecret = async (key: string, value: string) =>
  void (await callService<null>("secret", "set", { key, value }));
export const deleteSecret = async (key: string) =>
  void (await callService<null>("secret", "delete", { key }));
