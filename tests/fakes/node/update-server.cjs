// The software source manifest of the fake update server (node, for the editor extension's
// tests; see http-fake.cjs): the desktop application's entry, its package in the software folder
// and on mirrors, and redirect chains towards any of them.
//
//   const server = await startFakeUpdateServer();
//   const entry = server.publishApplication(zipBytes, { version: 'v1.2.3', mirrors: 2 });
//   server.manifestURL  // …/download/software/software-sources.manifest.json
'use strict';

const crypto = require('node:crypto');
const { startFakeServer } = require('./http-fake.cjs');

const MANIFEST_PATH = '/download/software/software-sources.manifest.json';
const SOFTWARE_DIR = '/download/software/';

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

/** @param {{ tls?: { key: string, cert: string } }} [options] */
async function startFakeUpdateServer(options = {}) {
  const server = await startFakeServer(options);
  let manifest = { schema: 1, artifacts: [], applications: [] };
  server.route('GET', MANIFEST_PATH, () => ({ json: manifest }));
  return Object.assign(server, {
    manifestURL: server.url + MANIFEST_PATH,
    /** The manifest as served: an object, or a text served as it is. */
    setManifest(value) {
      manifest = value;
      server.put(MANIFEST_PATH, typeof value === 'string' ? { body: value } : { json: value });
    },
    get manifest() {
      return manifest;
    },
    /**
     * Publishes the package and the application entry (fields given override the defaults); the
     * entry as served.
     */
    publishApplication(bytes, { mirrors = 0, ...fields } = {}) {
      const version = fields.version ?? 'v1.2.3';
      const file = fields.file ?? `quillmere/Quillmere-${version}.zip`;
      const fallbackPath = SOFTWARE_DIR + file;
      server.put(fallbackPath, { body: bytes });
      const sources = [];
      for (let i = 1; i <= mirrors; i++) {
        const mirrorPath = `/mirrors/app-${i}/${file}`;
        server.put(mirrorPath, { body: bytes });
        sources.push({ name: `mirror ${i}`, url: server.url + mirrorPath, kind: 'range' });
      }
      const entry = {
        id: 'quillmere',
        name: 'Quillmere',
        version,
        file,
        archive: 'zip',
        sha256: sha256(bytes),
        size: bytes.length,
        sources,
        fallbackUrl: server.url + fallbackPath,
        ...fields,
      };
      const others = (manifest.applications || []).filter((a) => a.id !== entry.id);
      server.setManifest({ ...manifest, applications: [...others, entry] });
      return entry;
    },
    /** `count` redirects from `from`, each to the next, the last to `target` (a path or an address); the first address. */
    redirectChain(from, count, target) {
      for (let i = 0; i < count; i++) {
        const location = i === count - 1 ? target : `${from}/${i + 1}`;
        server.put(i === 0 ? from : `${from}/${i}`, { status: 302, headers: { Location: location } });
      }
      return server.url + from;
    },
  });
}

module.exports = { startFakeUpdateServer, MANIFEST_PATH, SOFTWARE_DIR, sha256 };
