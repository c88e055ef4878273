// The SQLite engine disk: an open disk over one file (`SqliteDisk.open`), the operations on a
// file without an engine on it, and a folder of files as a device's disks by name (`replica`).
//
// Single-threaded: everything runs on the runtime's one thread.

import type { AdoptAnswer, Carried, DeviceDisks, Owed } from "../../../../shared/src/engine/disk/contract";
import { relabelDependsOn } from "../../../../shared/src/engine/disk/joinQueue";
import type { JsonMap } from "../../../../shared/src/engine/model";
import { adoptFile, bootedFile, fenceFile, filesOf, onFile, owingFile, removeFile, standingOf, unfenceFile, type FileRows } from "./closedFiles";
import type { SqliteHost } from "./helperSqlite";
import { OpenSqliteDisk, type SqliteDiskOptions } from "./openDisk";
import { replicaFileName, replicaNameOf } from "./replicaNames";

export type { SqliteDiskOptions };

export class SqliteDisk extends OpenSqliteDisk {
  /** What the file owes; nothing owed when there is no file or it is fenced. */
  static async owing(host: SqliteHost, path: string): Promise<Owed> {
    return owingFile(host, path) ?? { pending: [], refused: [] };
  }

  static async booted(host: SqliteHost, path: string): Promise<boolean> {
    return bootedFile(host, path);
  }

  static async files(host: SqliteHost, path: string): Promise<FileRows> {
    return filesOf(host, path);
  }

  static async adopt(
    host: SqliteHost,
    path: string,
    from: string,
    carried: Carried,
    relabel: (local: JsonMap | undefined, ids: ReadonlyMap<string, string>) => JsonMap | undefined = relabelDependsOn,
  ): Promise<AdoptAnswer> {
    return adoptFile(host, path, from, carried, relabel);
  }

  /** A folder of files as a device's disks by name. */
  static replica(host: SqliteHost, folder: string, options: SqliteDiskOptions = {}): DeviceDisks {
    const file = (name: string): string => folder + "/" + replicaFileName(name);
    return {
      open: async (name, asked = {}) => {
        const apps = asked.apps ?? [];
        return OpenSqliteDisk.open(host, file(name), apps.length > 0 ? { ...options, apps } : options);
      },
      owing: async (name) => owingFile(host, file(name)),
      fence: (name, allow) => onFile(host, file(name), (port) => fenceFile(port, allow)),
      unfence: async (name) => (host.exists(file(name)) ? onFile(host, file(name), unfenceFile) : false),
      standing: async (name) => (host.exists(file(name)) ? onFile(host, file(name), standingOf) : null),
      adopt: async (name, from, carried) => adoptFile(host, file(name), from, carried, relabelDependsOn),
      remove: async (name) => removeFile(host, file(name)),
      exists: async (name) => host.exists(file(name)),
      names: async () => host.list(folder).flatMap((f) => replicaNameOf(f) ?? []),
      booted: async (name) => bootedFile(host, file(name)),
      files: async (name) => filesOf(host, file(name)),
    };
  }
}
