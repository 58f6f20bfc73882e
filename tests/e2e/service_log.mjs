// What the service under with_service.sh has logged.
import { readFileSync } from 'node:fs';

// "METHOD TARGET" of every request logged so far, in order, leaving out the
// health checks with which with_service.sh waits for the service.
export function loggedRequests(serviceLog = process.env.E2E_SERVICE_LOG) {
  const requestLine = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d ([A-Z]+ \S+) \S+$/;
  return readFileSync(serviceLog, 'utf8')
    .split('\n')
    .map((line) => requestLine.exec(line)?.[1])
    .filter((request) => request !== undefined && request !== 'GET /health');
}
