// HTTP client of the web front end: every call carries the stored access token as bearer token;
// a 401 answer signs the user out (the caller gets null), other failures throw the error classes
// below with the server's error body.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { getAccessToken } from '/static/js/app/application.js';

export class HttpError extends Error {
  constructor(status, plainError) {
    super(plainError?.message ?? `HTTP ${status}`);
    this.name = new.target.name;
    this.status = status;
    this.plainError = plainError;
    this.innerError = plainError?.innerError;
  }
}
export class BadRequestError extends HttpError {}
export class UnauthorizedError extends HttpError {}
export class NotAllowedError extends HttpError {}
export class NotFoundError extends HttpError {}
export class ConflictError extends HttpError {}

const errorClasses = { 400: BadRequestError, 403: NotAllowedError, 404: NotFoundError, 409: ConflictError };

async function readErrorBody(response) {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    return { message: text };
  }
}

// What a failed answer gives the caller: null after a 401 (the user is signed out), else it throws.
async function failed(response) {
  if (response.status === 401) {
    Alpine.store('authentication').logout();
    return null;
  }
  const ErrorClass = errorClasses[response.status] ?? HttpError;
  throw new ErrorClass(response.status, await readErrorBody(response));
}

export async function send(verb, url, data = undefined, contentType = 'application/json', additionalHeaders = {}, plain = false) {
  const isFile = data instanceof Blob;
  const headers = {
    'Content-Type': data === undefined ? '' : contentType,
    Authorization: `Bearer ${getAccessToken() ?? ''}`,
    ...additionalHeaders,
  };
  const response = await fetch(url, {
    method: verb,
    headers,
    credentials: 'same-origin',
    body: data === undefined ? undefined : isFile ? data : JSON.stringify(data),
  });
  if (response.ok) {
    if (response.status === 202 || response.status === 204) return null;
    return plain ? response.text() : response.json();
  }
  return failed(response);
}

// A GET that names the entity tag of an answer read before: { changed: false } when the server
// answers 304 (the earlier answer still holds), else { changed: true, etag, body } with the new
// tag (null when the answer has none) and the JSON body. Failures as with send.
export async function getIfChanged(url, etag) {
  const headers = { Authorization: `Bearer ${getAccessToken() ?? ''}` };
  if (etag) headers['If-None-Match'] = etag;
  const response = await fetch(url, { method: 'GET', headers, credentials: 'same-origin', cache: 'no-store' });
  if (response.status === 304) return { changed: false };
  if (response.ok) return { changed: true, etag: response.headers.get('ETag'), body: await response.json() };
  return failed(response);
}

export const get = (url) => send('GET', url);
export const getPlain = (url) => send('GET', url, undefined, 'application/json', {}, true);
export const head = (url) => send('HEAD', url);
export const put = (url, data) => send('PUT', url, data);
export const post = (url, data) => send('POST', url, data);
export const httpDelete = (url) => send('DELETE', url);
export const upload = (url, file) => send('PUT', url, file, file.type);
export const uploadPost = (url, file) => send('POST', url, file, file.type);

// Reads one chunk of server-sent-event lines into events (see stream below).
export class EventStreamParser {
  constructor() {
    this.buffer = '';
    this.event = {};
  }

  // Feeds decoded text; returns the events completed by it. `final` flushes an unfinished line.
  push(text, final = false) {
    this.buffer += text;
    const events = [];
    for (;;) {
      const match = /\r\n|\r|\n/.exec(this.buffer);
      // A lone "\r" at the end may be the first half of "\r\n": wait for more text.
      if (!match || (match[0] === '\r' && match.index === this.buffer.length - 1 && !final)) break;
      const line = this.buffer.slice(0, match.index);
      this.buffer = this.buffer.slice(match.index + match[0].length);
      this.#line(line, events);
    }
    if (final && this.buffer !== '') {
      this.#line(this.buffer, events);
      this.buffer = '';
    }
    return events;
  }

  #line(line, events) {
    if (line === '') {
      if (Object.keys(this.event).length > 0) events.push(this.event);
      this.event = {};
      return;
    }
    const colon = line.indexOf(':');
    if (colon <= 0) return;
    const field = line.slice(0, colon);
    const value = line.slice(colon + 1).replace(/^\s+/, '');
    if (field === 'data') {
      this.event.data = this.event.data === undefined ? value : `${this.event.data}\n${value}`;
    } else if (field === 'event') {
      this.event.event = value;
    } else if (field === 'id') {
      this.event.id = /^\d+$/.test(value) ? Number(value) : value;
    } else if (field === 'retry') {
      this.event.retry = Number(value);
    }
  }
}

// GET of an event stream: an asynchronous sequence of events {data, event, id, retry}. A failed
// answer is thrown as the response object; the sequence ends with the body or the abort signal.
export async function* stream(url, signal) {
  const response = await fetch(url, {
    headers: {
      Authorization: `Bearer ${getAccessToken() ?? ''}`,
      Accept: 'text/event-stream',
      'Content-Type': 'application/json',
    },
    credentials: 'same-origin',
    signal,
  });
  if (!response.ok) throw response;
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  const parser = new EventStreamParser();
  try {
    for (;;) {
      if (signal?.aborted) {
        await reader.cancel();
        return;
      }
      let chunk;
      try {
        chunk = await reader.read();
      } catch (error) {
        if (signal?.aborted) return;
        throw error;
      }
      const { done, value } = chunk;
      const events = done ? parser.push(decoder.decode(), true) : parser.push(decoder.decode(value, { stream: true }));
      for (const event of events) yield event;
      if (done) return;
    }
  } finally {
    reader.releaseLock();
  }
}
