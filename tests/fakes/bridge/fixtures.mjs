// The recorded answers of the bound methods: fixtures/<Method>.json holds {"situation": answer}.
// They are written by C++ tests from the real services (internal/app/page_fixtures_test.cpp and
// its neighbours; fixtures/README.md lists which). The builders of defaults.mjs
// start from these answers and accept only the keys that the records really have, so a page test
// cannot lean on a field that the back end does not send.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const FIXTURE_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures');

const loaded = new Map();

/** Every situation of one method: {situation: answer}. */
export function fixture(method) {
  if (!loaded.has(method)) {
    const text = fs.readFileSync(path.join(FIXTURE_DIR, method + '.json'), 'utf8');
    loaded.set(method, Object.freeze(JSON.parse(text)));
  }
  return loaded.get(method);
}

/** A fresh copy of one recorded answer. */
export function answer(method, situation) {
  const all = fixture(method);
  if (!Object.hasOwn(all, situation)) throw new Error(`fixture ${method}: no situation "${situation}"`);
  return structuredClone(all[situation]);
}

/**
 * The keys seen in the records that `pick` finds in the answers of these methods (the answers
 * themselves by default): pick(answer) gives one record, a list of them, or nothing.
 */
export function keysOf(methods, pick = (value) => value) {
  const keys = new Set();
  for (const method of [].concat(methods)) {
    for (const value of Object.values(fixture(method))) {
      for (const record of [].concat(pick(value) ?? [])) {
        if (record && typeof record === 'object' && !Array.isArray(record)) for (const key of Object.keys(record)) keys.add(key);
      }
    }
  }
  return keys;
}

/** `base` with `overrides` laid over it; a key that the real record never has is a test fault. */
export function shaped(what, keys, base, overrides = {}) {
  for (const key of Object.keys(overrides)) {
    if (!keys.has(key)) throw new Error(`${what} has no field "${key}" (known: ${[...keys].join(', ')})`);
  }
  return { ...base, ...overrides };
}
