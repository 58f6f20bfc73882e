// What a test compares to see whether anything under a home root changed.
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

// Every path below `dir` with its size and modification time, sorted.
export function homeTree(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const relative = prefix + entry.name;
    const info = statSync(join(dir, entry.name));
    const line = `${relative} ${entry.isDirectory() ? 'dir' : info.size} ${info.mtimeMs}`;
    return entry.isDirectory() ? [line, ...homeTree(join(dir, entry.name), `${relative}/`)] : [line];
  }).sort();
}
