// Listening on loopback and stopping again, for the HTTP servers and the printer double alike.

// Listens on 127.0.0.1 (port 0: any free one) and resolves with the port taken.
export function listenOnLoopback(server, port) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", reject);
      resolve(server.address().port);
    });
  });
}

// Stops listening and drops every open connection.
export function closeServer(server, sockets) {
  return new Promise((resolve) => {
    if (!server.listening) return resolve();
    server.close(() => resolve());
    for (const socket of sockets) socket.destroy();
  });
}
