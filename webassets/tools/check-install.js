// Fails early with a plain instruction when the npm packages are missing or older than the lock file.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const lock = path.join(here, 'package-lock.json');
const installed = path.join(here, 'node_modules', '.package-lock.json');

let problem = null;
if (!fs.existsSync(path.join(here, 'node_modules', 'webpack')) || !fs.existsSync(installed)) {
  problem = 'the npm packages of webassets/ are not installed';
} else if (fs.statSync(installed).mtimeMs < fs.statSync(lock).mtimeMs) {
  problem = 'webassets/node_modules is older than webassets/package-lock.json';
}
if (problem) {
  console.error(`webapp: ${problem}; run scripts/setup`);
  process.exit(1);
}
