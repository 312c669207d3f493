// Whether the host of a page the interface shows in a frame answers at all.
// A frame whose host refuses the connection still fires its load event, on
// the browser's own error page, so the frame alone cannot tell. Any HTTP
// answer counts (the request is opaque: nothing of the page is read).
export async function hostAnswers(url: string, timeoutMs: number): Promise<boolean> {
  try {
    await fetch(url, {
      method: 'HEAD',
      mode: 'no-cors',
      credentials: 'omit',
      cache: 'no-store',
      referrerPolicy: 'no-referrer',
      signal: AbortSignal.timeout(timeoutMs),
    });
    return true;
  } catch {
    return false;
  }
}
