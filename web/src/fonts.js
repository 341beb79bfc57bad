// SPDX-License-Identifier: BSD-3-Clause
// The listener's own sound font, kept for the next visit where the
// browser allows (IndexedDB).
const DB = 'rqv-player';
const STORE = 'fonts';
const KEY = 'user';

function openDb() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DB, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function run(mode, use) {
  return openDb().then(
    (db) => new Promise((resolve, reject) => {
      const request = use(db.transaction(STORE, mode).objectStore(STORE));
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    }),
  );
}

export function loadUserFont() {
  return run('readonly', (store) => store.get(KEY));
}

export function storeUserFont(name, bytes) {
  return run('readwrite', (store) => store.put({ name, bytes }, KEY));
}

export function forgetUserFont() {
  return run('readwrite', (store) => store.delete(KEY));
}
