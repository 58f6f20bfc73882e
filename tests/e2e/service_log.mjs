// What the service under with_service.sh has logged.
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

// "METHOD TARGET" of every request logged so far, in order, leaving out the
// health checks with which with_service.sh waits for the service.
export function loggedRequests(serviceLog = process.env.E2E_SERVICE_LOG) {
  const requestLine = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d ([A-Z]+ \S+) \S+$/;
  return readFileSync(serviceLog, 'utf8')
    .split('\n')
    .map((line) => requestLine.exec(line)?.[1])
    .filter((request) => request !== undefined && request !== 'GET /health');
}

// The requests logged once `arrived(requests)` holds for them. The service
// writes a request's line just after its reply, so a client that has its
// reply may still have to wait for the line. After `limitMs` without it,
// gives what has been logged, for the test's own assertion to show.
export async function loggedRequestsOnce(arrived, { limitMs = 30_000, serviceLog } = {}) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const requests = loggedRequests(serviceLog);
    if (arrived(requests) || Date.now() >= deadline) return requests;
    await sleep(10);
  }
}
