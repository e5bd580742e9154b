// Generates the browser's codec of vaku_message from the schema with pbf's compiler.
// Run by the build (webpack.config.js) and by tests; the output is never committed.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export function generateCodec(protoFile, outDir) {
  const compiler = path.join(path.dirname(require.resolve('pbf/package.json')), 'bin', 'pbf');
  const code = execFileSync(process.execPath, [compiler, protoFile], { encoding: 'utf8' });
  if (!code.includes('vaku_message.write')) throw new Error(`pbf produced no codec for ${protoFile}`);
  const outFile = path.join(outDir, 'vaku_pb.cjs');
  fs.mkdirSync(outDir, { recursive: true });
  // Several build trees may share one output directory: replace the file in one step.
  if (!fs.existsSync(outFile) || fs.readFileSync(outFile, 'utf8') !== code) {
    const tmp = `${outFile}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, code);
    fs.renameSync(tmp, outFile);
  }
  return outFile;
}
