// A small HTTP server on 127.0.0.1 (random port) that stands in for the outside sources.
// Tests feed it canned answers per route and read back every request it got.
import http from 'node:http';

export async function startFixture() {
  const routes = new Map();
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const record = {
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        url: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks),
        // true, and `closed` settled, once the answer is out or the client gave the request up
        done: false,
      };
      record.closed = new Promise((resolve) => res.once('close', () => resolve((record.done = true))));
      requests.push(record);
      const answer = routes.get(`${req.method} ${url.pathname}`) ?? routes.get(`* ${url.pathname}`);
      if (answer === undefined) {
        res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
        res.end(`no fixture route for ${req.method} ${url.pathname}`);
        return;
      }
      try {
        const reply = typeof answer === 'function' ? await answer(record) : answer;
        if (reply?.drop) {
          // no answer at all: the connection closes under the request
          req.socket.destroy();
          return;
        }
        const { status = 200, headers = {}, body = '', stream } = reply ?? {};
        let payload = body;
        const outHeaders = { ...headers };
        if (!(typeof body === 'string' || Buffer.isBuffer(body))) {
          payload = JSON.stringify(body);
          outHeaders['content-type'] ??= 'application/json; charset=utf-8';
        }
        res.writeHead(status, outHeaders);
        // an answer written by the route itself, piece by piece (it ends the response)
        if (stream) await stream(res);
        else res.end(payload);
      } catch (error) {
        if (res.headersSent) {
          res.destroy();  // a streamed answer that failed midway is cut off
          return;
        }
        res.writeHead(500, { 'content-type': 'text/plain; charset=utf-8' });
        res.end(`fixture route failed: ${error}`);
      }
    });
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    // answer: {status, headers, body} (a non-string body is sent as JSON), {status, headers,
    // stream} where stream(res) writes the body and ends it, {drop: true} (the connection closed
    // without an answer), or a function of the request record giving one; method '*' matches any
    // method
    route(method, path, answer) {
      routes.set(`${method} ${path}`, answer);
    },
    // connections open now: none once every client went away and all it sent was read
    openConnections() {
      return sockets.size;
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
