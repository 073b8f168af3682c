// EventEmitter with an event map: each event name has its listener's argument list.
import { EventEmitter } from "node:events";

export type EventMap = { [name: string]: unknown[] };

type Listener = (...args: unknown[]) => void;

export class TypedEmitter<Events extends EventMap> extends EventEmitter {
  override on<K extends keyof Events & string>(
    event: K,
    listener: (...args: Events[K]) => void,
  ): this {
    return super.on(event, listener as Listener);
  }

  override once<K extends keyof Events & string>(
    event: K,
    listener: (...args: Events[K]) => void,
  ): this {
    return super.once(event, listener as Listener);
  }

  override off<K extends keyof Events & string>(
    event: K,
    listener: (...args: Events[K]) => void,
  ): this {
    return super.off(event, listener as Listener);
  }

  override emit<K extends keyof Events & string>(event: K, ...args: Events[K]): boolean {
    return super.emit(event, ...args);
  }
}
