// The stall limit of the agent's provider requests: a request to one of the launch's providers
// that delivers no byte for `stallMs` while it is being read (before its head, or between two
// pieces of its body) is ended as a time-out. Without it a provider that sends its head and
// then nothing holds the run until the program's run deadline. The limit is the desktop
// program's own for its streams (TARVEX_PROVIDER_STALL_MS). The providers' clients call the
// global fetch, so the limit is kept there, for the providers' base URLs only.

export class ProviderStallError extends Error {
  constructor(stallMs) {
    super(`provider request timed out: no data for ${stallMs} ms`);
    this.name = "ProviderStallError";
  }
}

function requestUrl(input) {
  if (typeof input === "string") {
    return input;
  }
  return input instanceof URL ? input.href : input?.url;
}

// Replaces scope.fetch with one that keeps the limit for requests under any of `baseUrls`.
export function limitProviderStalls({ baseUrls, stallMs, scope = globalThis }) {
  const prefixes = baseUrls.filter((url) => typeof url === "string" && url !== "");
  if (!stallMs || prefixes.length === 0) {
    return;
  }
  const innerFetch = scope.fetch;
  scope.fetch = async function fetchWithStallLimit(input, init) {
    const url = requestUrl(input);
    if (!prefixes.some((prefix) => url?.startsWith(prefix))) {
      return innerFetch.call(this, input, init);
    }
    const stall = new AbortController();
    const signals = [stall.signal, init?.signal, input?.signal].filter(Boolean);
    let timer;
    // Armed only while we wait for the provider: a slow reader is not a stalled provider.
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => stall.abort(new ProviderStallError(stallMs)), stallMs);
    };
    const disarm = () => clearTimeout(timer);
    const ourFailure = (error) => (stall.signal.aborted ? stall.signal.reason : error);

    arm();
    let response;
    try {
      response = await innerFetch.call(this, input, { ...init, signal: AbortSignal.any(signals) });
    } catch (error) {
      throw ourFailure(error);
    } finally {
      disarm();
    }
    if (!response.body) {
      return response;
    }
    const reader = response.body.getReader();
    const body = new ReadableStream({
      async pull(controller) {
        arm();
        let piece;
        try {
          piece = await reader.read();
        } catch (error) {
          throw ourFailure(error);
        } finally {
          disarm();
        }
        if (piece.done) {
          controller.close();
        } else {
          controller.enqueue(piece.value);
        }
      },
      cancel(reason) {
        disarm();
        return reader.cancel(reason);
      },
    });
    const limited = new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
    Object.defineProperty(limited, "url", { value: response.url });
    return limited;
  };
}
