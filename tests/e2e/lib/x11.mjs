// A small X11 client for the tests' own Xvfb display: what a test needs to look at a program's
// window from outside it, to type and click into it and to close it as a user does, with no tool
// and no hook in the program.
// It speaks the core protocol over the display's Unix socket (the test's Xvfb asks for no
// authorisation), one request at a time.
//
//   const x = await connectX11(display.name);        // ':12'
//   const window = await x.windowOfProcess(pid);      // the program's mapped top-level window
//   const picture = await x.windowPixels(window);     // { width, height, pixels: Buffer }
//   await x.drag(window, [10, 10], [300, 200]);       // the mouse's left button, through XTEST
//   await x.click(window, [120, 40]);                 // a click there
//   await x.type('Salt\n');                           // keys, into whatever has the focus
//   await x.closeWindow(window);                      // as the window manager's close button does
//   x.end();
import net from 'node:net';

const pad4 = (n) => (4 - (n % 4)) % 4;

class Connection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.sequence = 0;
    this.waiting = new Map(); // sequence number -> { resolve, reject }
    this.setup = null;
    this.failure = null;
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.drain();
    });
    const fail = (error) => {
      this.failure = error ?? new Error('the X server closed the connection');
      for (const { reject } of this.waiting.values()) reject(this.failure);
      this.waiting.clear();
    };
    socket.on('error', fail);
    socket.on('close', () => fail(null));
  }

  drain() {
    for (;;) {
      if (!this.setup) {
        if (this.buffer.length < 8) return;
        const total = 8 + this.buffer.readUInt16LE(6) * 4;
        if (this.buffer.length < total) return;
        const block = this.buffer.subarray(0, total);
        this.buffer = this.buffer.subarray(total);
        this.onSetup(block);
        continue;
      }
      if (this.buffer.length < 32) return;
      const kind = this.buffer[0];
      const total = kind === 1 ? 32 + this.buffer.readUInt32LE(4) * 4 : 32;
      if (this.buffer.length < total) return;
      const message = this.buffer.subarray(0, total);
      this.buffer = this.buffer.subarray(total);
      if (kind > 1) continue; // an event: none is selected, but the server may send some anyway
      const sequence = message.readUInt16LE(2);
      const waiter = this.waiting.get(sequence);
      if (!waiter) continue;
      this.waiting.delete(sequence);
      if (kind === 1) waiter.resolve(message);
      else
        waiter.reject(
          new Error(`X error ${message[1]} for request ${message[10]} (resource ${message.readUInt32LE(4)})`),
        );
    }
  }

  // Sends one request (opcode, its data byte, the body after the 4-byte header) and waits for its
  // reply. A request without a reply is followed by GetInputFocus, whose reply tells that the
  // server has handled it (and an error of it comes back first).
  async request(opcode, data, body, hasReply = true) {
    if (this.failure) throw this.failure;
    const header = Buffer.alloc(4);
    header[0] = opcode;
    header[1] = data;
    header.writeUInt16LE((4 + body.length) / 4, 2);
    this.sequence = (this.sequence + 1) & 0xffff;
    const sequence = this.sequence;
    const answer = new Promise((resolve, reject) => this.waiting.set(sequence, { resolve, reject }));
    this.socket.write(Buffer.concat([header, body]));
    if (hasReply) return answer;
    answer.catch(() => {}); // an error of it is reported below, through the sync's own waiter
    const sync = this.request(43, 0, Buffer.alloc(0));
    // The server answers in order: an error of the request arrives before the sync's reply.
    const first = await Promise.race([
      answer.then(
        () => null,
        (error) => error,
      ),
      sync.then(() => null),
    ]);
    this.waiting.delete(sequence);
    if (first) throw first;
    await sync;
    return null;
  }

  onSetup(block) {
    if (block[0] !== 1) {
      const reason = block.subarray(8, 8 + block[1]).toString('latin1');
      this.setupFailed(new Error(`the X server refused the connection: ${reason}`));
      return;
    }
    const vendorLength = block.readUInt16LE(24);
    const formatCount = block[29];
    const formatsAt = 40 + vendorLength + pad4(vendorLength);
    const formats = new Map();
    for (let i = 0; i < formatCount; i += 1) {
      const at = formatsAt + i * 8;
      formats.set(block[at], block[at + 1]); // depth -> bits per pixel
    }
    const screenAt = formatsAt + formatCount * 8;
    this.setup = {
      root: block.readUInt32LE(screenAt),
      formats,
      imageByteOrder: block[30],
      minKeycode: block[34],
      maxKeycode: block[35],
    };
    this.setupDone(this.setup);
  }

  async internAtom(name) {
    const bytes = Buffer.from(name, 'latin1');
    const body = Buffer.alloc(4 + bytes.length + pad4(bytes.length));
    body.writeUInt16LE(bytes.length, 0);
    bytes.copy(body, 4);
    return (await this.request(16, 0, body)).readUInt32LE(8);
  }

  async children(window) {
    const reply = await this.request(15, 0, u32(window));
    const count = reply.readUInt16LE(16);
    return Array.from({ length: count }, (_, i) => reply.readUInt32LE(32 + i * 4));
  }

  // The 32-bit items of a property, or [] when the window has none.
  async cardinals(window, property) {
    const body = Buffer.alloc(20);
    body.writeUInt32LE(window, 0);
    body.writeUInt32LE(property, 4);
    body.writeUInt32LE(0, 8); // any type
    body.writeUInt32LE(0, 12);
    body.writeUInt32LE(64, 16);
    const reply = await this.request(20, 0, body);
    if (reply[1] !== 32) return [];
    const count = reply.readUInt32LE(16);
    return Array.from({ length: count }, (_, i) => reply.readUInt32LE(32 + i * 4));
  }

  // The major opcode of an extension, or null when the server has none of that name.
  async extension(name) {
    const bytes = Buffer.from(name, 'latin1');
    const body = Buffer.alloc(4 + bytes.length + pad4(bytes.length));
    body.writeUInt16LE(bytes.length, 0);
    bytes.copy(body, 4);
    const reply = await this.request(98, 0, body);
    return reply[8] ? reply[9] : null;
  }

  // One XTEST FakeInput: an event the server handles as if the devices had made it.
  async fakeInput(xtest, type, detail, rootX = 0, rootY = 0) {
    const body = Buffer.alloc(32);
    body[0] = type;
    body[1] = detail;
    body.writeUInt32LE(0, 4); // CurrentTime
    body.writeUInt32LE(this.setup.root, 8);
    body.writeInt16LE(rootX, 20);
    body.writeInt16LE(rootY, 22);
    await this.request(xtest, 2, body, false);
  }

  // keysym -> { keycode, shifted }: the first keycode that gives the keysym, unshifted if any does.
  async keyboardMapping() {
    const { minKeycode, maxKeycode } = this.setup;
    const count = maxKeycode - minKeycode + 1;
    const body = Buffer.alloc(4);
    body[0] = minKeycode;
    body[1] = count;
    const reply = await this.request(101, 0, body);
    const perKeycode = reply[1];
    const keys = new Map();
    for (const shifted of [false, true]) {
      for (let i = 0; i < count && perKeycode > Number(shifted); i += 1) {
        const keysym = reply.readUInt32LE(32 + (i * perKeycode + Number(shifted)) * 4);
        if (keysym !== 0 && !keys.has(keysym)) keys.set(keysym, { keycode: minKeycode + i, shifted });
      }
    }
    return keys;
  }

  async viewable(window) {
    return (await this.request(3, 0, u32(window)))[26] === 2;
  }
}

// XTEST's fake input events, and the keysyms of a newline (Return) and of Shift.
const [KEY_PRESS, KEY_RELEASE, BUTTON_PRESS, BUTTON_RELEASE, MOTION] = [2, 3, 4, 5, 6];
const RETURN = 0xff0d;
const SHIFT = 0xffe1;

function u32(value) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(value, 0);
  return b;
}

export async function connectX11(display) {
  const number = /^:(\d+)(\.\d+)?$/.exec(display)?.[1];
  if (number === undefined) throw new Error(`not a local display: ${display}`);
  const socket = net.connect(`/tmp/.X11-unix/X${number}`);
  const x = new Connection(socket);
  const setup = new Promise((resolve, reject) => {
    x.setupDone = resolve;
    x.setupFailed = reject;
    socket.once('error', reject);
  });
  socket.once('connect', () => {
    const hello = Buffer.alloc(12);
    hello[0] = 0x6c; // 'l': little-endian, as are the numbers below
    hello.writeUInt16LE(11, 2);
    socket.write(hello);
  });
  await setup;
  const atoms = {
    pid: await x.internAtom('_NET_WM_PID'),
    protocols: await x.internAtom('WM_PROTOCOLS'),
    deleteWindow: await x.internAtom('WM_DELETE_WINDOW'),
  };

  let xtest;
  let keyboard;
  const xtestOpcode = async () => {
    xtest ??= await x.extension('XTEST');
    if (xtest === null) throw new Error('the X server has no XTEST extension');
    return xtest;
  };

  // The window's point `[wx, wy]` in the screen's coordinates, for the pointer.
  const onScreen = async (window) => {
    const geometry = await x.request(14, 0, u32(window));
    return ([wx, wy]) => [geometry.readInt16LE(12) + Math.round(wx), geometry.readInt16LE(14) + Math.round(wy)];
  };

  return {
    // The mapped top-level window whose _NET_WM_PID is `pid`, or null. A window that goes while it is
    // looked at (BadWindow, error 3: a program starting up makes and drops windows) is passed over.
    async windowOfProcess(pid) {
      for (const window of await x.children(x.setup.root)) {
        try {
          const [owner] = await x.cardinals(window, atoms.pid);
          if (owner === pid && (await x.viewable(window))) return window;
        } catch (error) {
          if (!/^X error 3 /.test(error.message)) throw error;
        }
      }
      return null;
    },

    // What the window shows now: its pixels, 4 bytes each, row after row.
    async windowPixels(window) {
      const geometry = await x.request(14, 0, u32(window));
      const depth = geometry[1];
      const width = geometry.readUInt16LE(16);
      const height = geometry.readUInt16LE(18);
      if (x.setup.formats.get(depth) !== 32) throw new Error(`no 32-bit pixels at depth ${depth}`);
      const body = Buffer.alloc(16);
      body.writeUInt32LE(window, 0);
      body.writeUInt16LE(width, 8);
      body.writeUInt16LE(height, 10);
      body.writeUInt32LE(0xffffffff, 12); // every plane
      const reply = await x.request(73, 2, body); // GetImage, ZPixmap
      return { width, height, pixels: reply.subarray(32, 32 + width * height * 4) };
    },

    // Presses the left button at `from` (window coordinates), moves to `to` in a few steps, and
    // lets go there: as a user selects text with the mouse.
    async drag(window, from, to) {
      const xtest = await xtestOpcode();
      const at = await onScreen(window);
      await x.fakeInput(xtest, MOTION, 0, ...at(from));
      await x.fakeInput(xtest, BUTTON_PRESS, 1);
      for (let step = 1; step <= 8; step += 1) {
        const point = [0, 1].map((i) => Math.round(from[i] + ((to[i] - from[i]) * step) / 8));
        await x.fakeInput(xtest, MOTION, 0, ...at(point));
      }
      await x.fakeInput(xtest, BUTTON_RELEASE, 1);
    },

    // A click of the left button at a point of the window, as the mouse makes it.
    async click(window, point) {
      const xtest = await xtestOpcode();
      const at = await onScreen(window);
      await x.fakeInput(xtest, MOTION, 0, ...at(point));
      await x.fakeInput(xtest, BUTTON_PRESS, 1);
      await x.fakeInput(xtest, BUTTON_RELEASE, 1);
    },

    // Types the text on the keyboard into whatever has the focus, as a person or a barcode scanner
    // does: printable ASCII, with Shift where the character needs it, and a newline as Enter. Gives
    // the number of keys pressed.
    async type(text) {
      const xtest = await xtestOpcode();
      keyboard ??= await x.keyboardMapping();
      const shift = keyboard.get(SHIFT);
      let pressed = 0;
      for (const character of text) {
        const key = keyboard.get(character === '\n' ? RETURN : character.codePointAt(0));
        if (!key || (key.shifted && !shift)) throw new Error(`no key types ${JSON.stringify(character)}`);
        if (key.shifted) await x.fakeInput(xtest, KEY_PRESS, shift.keycode);
        await x.fakeInput(xtest, KEY_PRESS, key.keycode);
        await x.fakeInput(xtest, KEY_RELEASE, key.keycode);
        if (key.shifted) await x.fakeInput(xtest, KEY_RELEASE, shift.keycode);
        pressed += key.shifted ? 2 : 1;
      }
      return pressed;
    },

    // Asks the window to close, as a window manager does for its close button: the program
    // decides what follows, as it does for a user.
    async closeWindow(window) {
      const event = Buffer.alloc(32);
      event[0] = 33; // ClientMessage
      event[1] = 32; // format: 32-bit items
      event.writeUInt32LE(window, 4);
      event.writeUInt32LE(atoms.protocols, 8);
      event.writeUInt32LE(atoms.deleteWindow, 12);
      event.writeUInt32LE(0, 16); // CurrentTime
      // No event mask: the event goes to the client that made the window.
      await x.request(25, 0, Buffer.concat([u32(window), u32(0), event]), false);
    },

    end() {
      x.socket.end();
    },
  };
}
