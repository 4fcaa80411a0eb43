// The model every panel controller builds on: the state, replaced whole on each change, and
// the listeners told of every change. Runs on the page's single thread; a listener that throws
// stops the others from hearing of that change.

/** What a view follows: a state and word of its changes. */
export interface Observable<T> {
  readonly state: T;
  subscribe(listener: () => void): () => void;
}

export class Model<T extends object> implements Observable<T> {
  private readonly listeners = new Set<() => void>();

  constructor(public state: T) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  protected set(patch: Partial<T>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }
}
