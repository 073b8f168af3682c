// A helper's event lines read into typed objects: each event name has a table of its keys and
// their JSON types, and a line whose keys do not match is no event.

type Kind = "string" | "number" | "boolean" | "numbers";
type KindOf<T> = T extends string
  ? "string"
  : T extends number
    ? "number"
    : T extends boolean
      ? "boolean"
      : T extends readonly number[]
        ? "numbers"
        : never;

/** The key table of an event type: each key's JSON type. */
export type Shape<T> = { readonly [K in keyof T]-?: KindOf<T[K]> };
/** Key tables for every event of a map from names to event types. */
export type Shapes<Map> = { readonly [Name in keyof Map]: Shape<Map[Name]> };

function matches(value: unknown, kind: Kind): boolean {
  switch (kind) {
    case "string":
      return typeof value === "string";
    case "number":
      return typeof value === "number" && Number.isFinite(value);
    case "boolean":
      return typeof value === "boolean";
    case "numbers":
      return Array.isArray(value) && value.every((v) => typeof v === "number");
  }
}

export interface ParsedEvent<Map> {
  name: keyof Map & string;
  event: Map[keyof Map];
}

/** The event of one line; null for a line that is not an event of the table. */
export function parseEventLine<Map>(line: string, shapes: Shapes<Map>): ParsedEvent<Map> | null {
  const object = parseJson(line);
  if (typeof object !== "object" || object === null) return null;
  const name = (object as Record<string, unknown>)["event"];
  if (typeof name !== "string" || !Object.prototype.hasOwnProperty.call(shapes, name)) return null;
  const event = readFields(object, shapes[name as keyof Map]);
  return event === null ? null : { name: name as keyof Map & string, event };
}

/** The keys of the shape read from a JSON value; null when one is missing or of another type. */
export function readFields<T>(value: unknown, shape: Shape<T>): T | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  const result: Record<string, unknown> = {};
  for (const [key, kind] of Object.entries(shape as Readonly<Record<string, Kind>>)) {
    if (!matches(record[key], kind)) return null;
    result[key] = record[key];
  }
  return result as T;
}

/** A JSON text parsed; undefined when it is not JSON. */
export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/** The array under the key of a JSON object; null when there is none. */
export function arrayField(value: unknown, key: string): unknown[] | null {
  if (typeof value !== "object" || value === null) return null;
  const field: unknown = (value as Record<string, unknown>)[key];
  return Array.isArray(field) ? (field as unknown[]) : null;
}
