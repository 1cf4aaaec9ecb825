// The declaration of synchronised tables as the native engine takes it: each table becomes a data
// table, a view of its name with the declared columns plus the implicit text `id`, triggers that
// queue local writes for upload, and its indexes. `toJSON` gives the document sent with the open.

export type ColumnType = "TEXT" | "INTEGER" | "REAL";

export const column = {
  text: "TEXT",
  integer: "INTEGER",
  real: "REAL",
} as const satisfies Record<string, ColumnType>;

export interface TrackPreviousOptions {
  columns?: string[];
  onlyWhenChanged?: boolean;
}

export interface TableOptions {
  // Index name to its columns; a leading "-" makes that column descending.
  indexes?: Record<string, string[]>;
  viewName?: string;
  localOnly?: boolean;
  insertOnly?: boolean;
  trackPrevious?: boolean | TrackPreviousOptions;
  trackMetadata?: boolean;
  ignoreEmptyUpdates?: boolean;
}

export interface ColumnJSON {
  name: string;
  type: ColumnType;
}

export interface IndexJSON {
  name: string;
  columns: { name: string; ascending: boolean; type: ColumnType }[];
}

export interface TableJSON {
  name: string;
  view_name: string;
  columns: ColumnJSON[];
  indexes: IndexJSON[];
  local_only: boolean;
  insert_only: boolean;
  include_old: boolean | string[];
  include_old_only_when_changed: boolean;
  include_metadata: boolean;
  ignore_empty_update: boolean;
}

export interface SchemaJSON {
  tables: TableJSON[];
  raw_tables: unknown[];
}

export class Table {
  constructor(
    readonly columns: Record<string, ColumnType>,
    readonly options: TableOptions = {},
  ) {}

  toJSON(name: string): TableJSON {
    const { options } = this;
    const columns = Object.entries(this.columns).map(([columnName, type]) => ({ name: columnName, type }));
    const typeOf = (columnName: string): ColumnType => this.columns[columnName] ?? "TEXT";
    const indexes = Object.entries(options.indexes ?? {}).map(([indexName, names]) => ({
      name: indexName,
      columns: names.map((spec) => {
        const descending = spec.startsWith("-");
        const columnName = descending ? spec.slice(1) : spec;
        return { name: columnName, ascending: !descending, type: typeOf(columnName) };
      }),
    }));
    const track = options.trackPrevious ?? false;
    return {
      name,
      view_name: options.viewName ?? name,
      columns,
      indexes,
      local_only: options.localOnly ?? false,
      insert_only: options.insertOnly ?? false,
      include_old: track === false ? false : track === true ? true : (track.columns ?? true),
      include_old_only_when_changed: typeof track === "object" && track.onlyWhenChanged === true,
      include_metadata: options.trackMetadata ?? false,
      ignore_empty_update: options.ignoreEmptyUpdates ?? false,
    };
  }
}

export class Schema {
  constructor(readonly tables: Record<string, Table>) {}

  toJSON(): SchemaJSON {
    return {
      tables: Object.entries(this.tables).map(([name, table]) => table.toJSON(name)),
      raw_tables: [],
    };
  }
}
