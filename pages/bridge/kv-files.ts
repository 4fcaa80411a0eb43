// The key-value files: named JSON files in the application's data folder, kept by the shell. A
// file's name is a plain file name ("device.json"); anything else is refused. The bridge's group
// for them is "store", a wire name.
import { callService } from "./core";

export interface KvFile {
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  has(key: string): Promise<boolean>;
  delete(key: string): Promise<boolean>;
  keys(): Promise<string[]>;
  /** Writes the file from memory (atomically). */
  save(): Promise<void>;
}

const op = <T>(name: string, o: string, args: Record<string, unknown> = {}) =>
  callService<T>("store", o, { name, ...args });

/** Opens (loading when needed) the key-value file `name`. */
export async function loadKvFile(name: string): Promise<KvFile> {
  await op<null>(name, "load");
  return {
    get: async <T>(key: string) => {
      const v = await op<T | null>(name, "get", { key });
      return v === null ? undefined : (v as T);
    },
    set: async (key, value) => void (await op<null>(name, "set", { key, value })),
    has: (key) => op<boolean>(name, "has", { key }),
    delete: (key) => op<boolean>(name, "delete", { key }),
    keys: () => op<string[]>(name, "keys"),
    save: async () => void (await op<null>(name, "save")),
  };
}
