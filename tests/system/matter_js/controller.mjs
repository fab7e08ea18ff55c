// The matter.js side of the system tests.
//   node controller.mjs attestation DIR VID PID   writes dac.der, pai.der, cd.der, dac-key.bin
//   node controller.mjs decode QR MANUAL          prints the decoded setup codes as JSON
//   node controller.mjs run OPTIONS_JSON          starts matter-light, commissions and drives it
//   node controller.mjs bench OPTIONS_JSON        figures for matter-light or (device "matter.js") a matter.js light
//   node controller.mjs serve OPTIONS_JSON        controllers driven by JSON lines on stdin (the firmware's tests)
// Run only inside a network namespace of its own: the controller's mDNS would otherwise go out on
// the machine's interfaces.
import { spawn } from "node:child_process";
import { createSocket } from "node:dgram";
import { createDecipheriv, createECDH, randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { networkInterfaces } from "node:os";
import { createInterface } from "node:readline";
import { join } from "node:path";

import { Bytes, ControllerBehavior, Crypto, Environment, Logger, LogLevel, ServerNode, Spake2p } from "@matter/main";
import {
    AdministratorCommissioningClient,
    BasicInformationClient,
    GeneralDiagnosticsClient,
    OnOffClient,
    OperationalCredentialsClient,
} from "@matter/main/behaviors";
import {
    AttestationCertificateManager,
    CertificationDeclaration,
    DclCertificateService,
    PeerSet,
    TestCert_PAA_NoVID_Cert,
} from "@matter/main/protocol";
import { ManualPairingCodeCodec, QrPairingCodeCodec, VendorId } from "@matter/main/types";

const CONTROLLER_PORT = 5560;

function emit(record) {
    process.stdout.write(JSON.stringify(record) + "\n");
}

async function writeAttestation(dir, vid, pid) {
    mkdirSync(dir, { recursive: true });
    const crypto = Environment.default.get(Crypto);
    const manager = await AttestationCertificateManager.create(crypto, VendorId(vid));
    const pai = await manager.getPAICert();
    const { keyPair, dac } = await manager.getDACert(pid);
    const cd = await CertificationDeclaration.generate(crypto, VendorId(vid), pid);
    writeFileSync(join(dir, "pai.der"), Bytes.of(pai));
    writeFileSync(join(dir, "dac.der"), Bytes.of(dac));
    writeFileSync(join(dir, "cd.der"), Bytes.of(cd));
    // Public key then private scalar, as the device's file provider reads it.
    writeFileSync(join(dir, "dac-key.bin"), Bytes.concat(Bytes.of(keyPair.publicKey), Bytes.of(keyPair.privateKey)));
}

// The SPAKE2+ verifier (w0 then L, 97 bytes) of a passcode, as a commissioning window takes it.
async function spake2pVerifier(passcode, iterations, salt) {
    const { w0, L } = await Spake2p.computeW0L(Environment.default.get(Crypto), { iterations, salt }, passcode);
    return Bytes.concat(Bytes.fromBigInt(w0, 32), Bytes.of(L));
}

function decode(qr, manual) {
    const [q] = QrPairingCodeCodec.decode(qr);
    const m = ManualPairingCodeCodec.decode(manual);
    emit({
        qr: {
            version: q.version,
            vendorId: q.vendorId,
            productId: q.productId,
            flowType: q.flowType,
            discoveryCapabilities: q.discoveryCapabilities,
            discriminator: q.discriminator,
            passcode: q.passcode,
        },
        manual: { shortDiscriminator: m.shortDiscriminator, passcode: m.passcode },
    });
}

// The device as a child process (in its own network namespace when given); its stdout is
// watched for lines.
class Device {
    constructor(binary, args, netns) {
        this.lines = [];
        this.waiters = [];
        this.startedAt = performance.now();
        const [command, argv] = netns ? ["ip", ["netns", "exec", netns, binary, ...args]] : [binary, args];
        this.proc = spawn(command, argv, { stdio: ["pipe", "pipe", "inherit"] });
        let partial = "";
        this.proc.stdout.on("data", chunk => {
            partial += chunk.toString();
            let i;
            while ((i = partial.indexOf("\n")) >= 0) {
                const line = partial.slice(0, i);
                partial = partial.slice(i + 1);
                this.lines.push(line);
                process.stderr.write(`[device] ${line}\n`);
                this.waiters = this.waiters.filter(w => !w(line));
            }
        });
        this.exited = new Promise(resolve => {
            this.proc.on("exit", code => resolve(code));
            this.proc.on("error", error => {
                process.stderr.write(`[device] cannot start: ${error.message}\n`);
                resolve(-1);
            });
        });
    }
    mark() {
        return this.lines.length;
    }
    waitFor(predicate, timeoutMs, what, from = 0) {
        const hit = this.lines.slice(from).find(predicate);
        if (hit !== undefined) return Promise.resolve(hit);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`device did not print ${what}`)), timeoutMs);
            this.waiters.push(line => {
                if (!predicate(line)) return false;
                clearTimeout(timer);
                resolve(line);
                return true;
            });
        });
    }
    send(line) {
        this.proc.stdin.write(line + "\n");
    }
    // "quit" on stdin, SIGTERM if that has not ended it within half a minute, then SIGKILL: nothing
    // is left behind.
    async stop() {
        if (this.proc.exitCode === null && this.proc.signalCode === null) this.send("quit");
        const term = setTimeout(() => this.proc.kill("SIGTERM"), 30000);
        const timer = setTimeout(() => this.proc.kill("SIGKILL"), 60000);
        const code = await this.exited;
        clearTimeout(term);
        clearTimeout(timer);
        return code;
    }
}

function withTimeout(promise, ms, what) {
    let timer;
    return Promise.race([
        promise.finally(() => clearTimeout(timer)),
        new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`${what} timed out`)), ms);
        }),
    ]);
}

function median(values) {
    const s = [...values].sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
}

// Datagrams no Matter node should act on: random bytes, truncated or unknown-version headers,
// a PBKDFParamRequest with a broken body (twice, as a replay).
async function sendGarbage(port, address) {
    const header = (flags, session, counter) => {
        const b = Buffer.alloc(8);
        b.writeUInt8(flags, 0);
        b.writeUInt16LE(session, 1);
        b.writeUInt32LE(counter, 4);
        return b;
    };
    const pbkdf = Buffer.concat([header(0, 0, 2), Buffer.from([0x05, 0x20, 0x01, 0x00, 0x00, 0x00, 0x15, 0x30, 0x01, 0xff])]);
    const cases = [Buffer.alloc(0), Buffer.from([0]), Buffer.alloc(3), header(0xf0, 0, 1), pbkdf, pbkdf,
        Buffer.concat([header(0, 0x1234, 4), randomBytes(40)])];
    for (let i = 0; i < 300; ++i) cases.push(randomBytes(1 + Math.floor(Math.random() * 1200)));
    const socket = createSocket("udp6");
    for (const c of cases) await new Promise(resolve => socket.send(c, port, address, resolve));
    socket.close();
}

// What the device stored of its operational keys: each "f/<index>/k" record unsealed with the
// KEK file (AES-CCM-128: version, 13-byte nonce, sealed key pair, 16-byte tag), and whether the
// private scalar, or the KEK itself, can be found anywhere in the key-value file.
function inspectStore(kvsPath, kekPath) {
    const kvs = readFileSync(kvsPath);
    const kek = readFileSync(kekPath);
    const records = [];
    let at = 4; // "KVS1"
    while (at < kvs.length) {
        const klen = kvs.readUInt16LE(at);
        const key = kvs.subarray(at + 2, at + 2 + klen).toString("latin1");
        const vlen = kvs.readUInt32LE(at + 2 + klen);
        const value = kvs.subarray(at + 6 + klen, at + 6 + klen + vlen);
        at += 6 + klen + vlen;
        const m = /^f\/([0-9a-f]+)\/k$/.exec(key);
        if (m === null) continue;
        const index = parseInt(m[1], 16);
        const nonce = value.subarray(1, 14);
        const body = value.subarray(14, value.length - 16);
        const decipher = createDecipheriv("aes-128-ccm", kek, nonce, { authTagLength: 16 });
        decipher.setAuthTag(value.subarray(value.length - 16));
        decipher.setAAD(Buffer.from([0x4f, 0x50, 0x52, 0x53, value[0], 0x6b, index, 0]), { plaintextLength: body.length });
        const plain = Buffer.concat([decipher.update(body), decipher.final()]);
        const publicKey = plain.subarray(0, 65);
        const privateKey = plain.subarray(65);
        const ecdh = createECDH("prime256v1");
        ecdh.setPrivateKey(privateKey);
        records.push({
            index,
            version: value[0],
            pairMatches: ecdh.getPublicKey().equals(publicKey),
            privateKeyInFile: kvs.includes(privateKey),
        });
    }
    return { records, kekInFile: kvs.includes(kek), kekMode: statSync(kekPath).mode & 0o777 };
}

// Offline trust store: nothing is fetched (the DCL addresses lead nowhere), the test PAA and the
// test CD signer are the only anchors.
async function offlineTrustStore(controller) {
    const nowhere = { url: "http://127.0.0.1:9" };
    const dcl = new DclCertificateService(controller.env, {
        fetchTestCertificates: false,
        fetchGithubCertificates: false,
        acceptTestCertificates: true,
        updateInterval: null,
        dclConfig: nowhere,
        testDclConfig: nowhere,
    });
    await dcl.construction;
    await dcl.addCertificate(Bytes.of(TestCert_PAA_NoVID_Cert), "PAA");
    await dcl.addCertificate(Bytes.of(CertificationDeclaration.testSignerCertificate()), "CDSigner");
    return dcl;
}

// The attestation verdict: every finding is kept in `seen`; strict rejects any above info level.
function attestationJudge(strict, seen) {
    return findings => {
        seen.push(...findings.map(f => ({ level: f.level, type: f.type })));
        if (!strict) return true;
        const bad = findings.filter(f => f.level !== "info");
        return bad.length === 0 ? true : `rejected: ${bad.map(f => f.type).join(",")}`;
    };
}

async function run(options) {
    const { device: binary, attestation, storage, port, passcode, discriminator, mode, latencySamples = 0 } = options;
    const netns = options.deviceNetns;
    Logger.level = LogLevel.WARN;
    Environment.default.vars.set("storage.path", join(storage, "controller"));
    const kvs = join(storage, "device.kvs");
    const deviceArgs = ["--kvs", kvs, "--attestation", attestation, "--port", String(port), "--passcode", String(passcode),
        "--discriminator", String(discriminator)];
    let device = new Device(binary, deviceArgs, netns);
    let controller;
    let dcl;
    try {
        await device.waitFor(l => l.startsWith("matter-light ready"), 20000, "its ready line");
        if (options.garbage) {
            await sendGarbage(port, options.deviceAddress);
            emit({ step: "garbage-sent" });
        }

        controller = await ServerNode.create(ServerNode.RootEndpoint.with(ControllerBehavior), {
            id: "controller",
            network: { port: CONTROLLER_PORT },
            controller: { adminFabricLabel: "pelorix system test" },
        });
        const strict = mode === "strict";
        if (strict) dcl = await offlineTrustStore(controller);
        await controller.start();

        const findingsSeen = [];
        const onAttestationFailure = attestationJudge(strict, findingsSeen);

        // Found by its discriminator over mDNS, then again by its operational name after PASE.
        const t0 = performance.now();
        const node = await withTimeout(
            controller.peers.commission({ longDiscriminator: discriminator, passcode, onAttestationFailure }),
            60000,
            "commissioning by discovery",
        );
        const commissionMs = performance.now() - t0;
        emit({ step: "commissioned", ms: commissionMs, findings: findingsSeen });
        emit({ step: "stored", ...inspectStore(kvs, join(storage, "matter-light.kek")) });

        const light = node.endpoints.for(1);
        const onOff = light.commandsOf(OnOffClient);
        const readOnOff = async () =>
            (await light.getStateOf(OnOffClient, ["onOff"], { includeKnownVersions: true })).onOff;

        let mark = device.mark();
        await onOff.on();
        await device.waitFor(l => l === "OnOff: on", 5000, "OnOff: on", mark);
        const afterOn = await readOnOff();
        mark = device.mark();
        await onOff.off();
        await device.waitFor(l => l === "OnOff: off", 5000, "OnOff: off", mark);
        const afterOff = await readOnOff();
        await onOff.toggle();
        const afterToggle = await readOnOff();
        emit({ step: "onoff", afterOn, afterOff, afterToggle });

        const basic = await node.getStateOf(BasicInformationClient, ["vendorName", "productName", "vendorId", "productId"], {
            includeKnownVersions: true,
        });
        emit({ step: "read", basic });

        const diag = await node.getStateOf(GeneralDiagnosticsClient, ["networkInterfaces", "upTime"], {
            includeKnownVersions: true,
        });
        emit({
            step: "diagnostics",
            interfaces: diag.networkInterfaces.map(n => ({ name: n.name, ipv6: n.iPv6Addresses.length })),
            upTime: Number(diag.upTime),
            sinceStartS: (performance.now() - device.startedAt) / 1000,
        });

        // A change made on the device itself reaches the controller through its subscription.
        const events = light.eventsOf(OnOffClient);
        const before = light.stateOf(OnOffClient).onOff;
        const changed = new Promise(resolve => events.onOff$Changed.on(value => resolve(value)));
        const tChange = performance.now();
        device.send(before ? "off" : "on");
        const reported = await withTimeout(changed, 15000, "subscription report");
        emit({ step: "subscription", before, reported, ms: performance.now() - tChange });

        if (options.restart) {
            // The fabric, its key and its access entries come back from the store: the controller
            // reconnects over CASE and is obeyed as before.
            // The device closes its sessions as it stops: the controller's next command opens a new
            // CASE session at once instead of retransmitting into the dead one.
            const code = await device.stop();
            device = new Device(binary, deviceArgs, netns);
            await device.waitFor(l => l.startsWith("matter-light ready"), 20000, "its ready line after restart");
            const window = device.lines.some(l => l.includes("Commissioning window open"));
            const t = performance.now();
            await withTimeout(onOff.toggle(), 90000, "invoke after restart");
            const afterRestart = await readOnOff();
            emit({ step: "restart", stopCode: code, windowOpened: window, afterRestart, ms: performance.now() - t });
        }

        if (latencySamples > 0) {
            const invokes = [];
            const reads = [];
            for (let i = 0; i < latencySamples; ++i) {
                let t = performance.now();
                await onOff.on();
                invokes.push(performance.now() - t);
                t = performance.now();
                await readOnOff();
                reads.push(performance.now() - t);
            }
            emit({ step: "latency", invokeMs: median(invokes), readMs: median(reads) });
        }

        mark = device.mark();
        await withTimeout(node.decommission(), 20000, "decommission");
        await device.waitFor(l => l.includes("Commissioning window open"), 10000, "a reopened window", mark);
        emit({ step: "removed" });
    } finally {
        if (controller !== undefined) await controller.close().catch(() => {});
        if (dcl !== undefined) await dcl.close().catch(() => {});
        const code = await device.stop();
        emit({ step: "device-exit", code });
    }
}

function peakRssKb(pid) {
    try {
        const status = readFileSync(`/proc/${pid}/status`, "utf8");
        const m = /VmHWM:\s+(\d+) kB/.exec(status);
        return m ? Number(m[1]) : undefined;
    } catch {
        return undefined;
    }
}

// Side-by-side figures: commissioning time over fresh devices, then invoke, read and report
// latencies on the first one; the device's peak RSS and (ours) its heap high-water.
async function bench(options) {
    const { device: binary, attestation, storage, port, passcode, rounds = 5, samples = 50 } = options;
    Logger.level = LogLevel.ERROR;
    const matterJs = binary === "matter.js";
    const result = { commissionMs: [], invokeMs: [], readMs: [], reportMs: [], rssKb: [], heapBytes: [] };
    for (let round = 0; round < rounds; ++round) {
        const dir = join(storage, `round${round}`);
        mkdirSync(dir, { recursive: true });
        Environment.default.vars.set("storage.path", join(dir, "controller"));
        const args = ["--kvs", join(dir, "device"), "--port", String(port), "--passcode", String(passcode)];
        const device = matterJs
            ? new Device("node", [join(import.meta.dirname, "device.mjs"), ...args])
            : new Device(binary, [...args, "--attestation", attestation]);
        let controller;
        try {
            await device.waitFor(l => l.startsWith("matter-light ready"), 30000, "its ready line");
            controller = await ServerNode.create(ServerNode.RootEndpoint.with(ControllerBehavior), {
                id: `controller${round}`,
                network: { port: CONTROLLER_PORT },
            });
            await controller.start();
            controller.env.get(PeerSet).added.on(peer => {
                peer.descriptor.operationalAddress = { type: "udp", ip: "::1", port };
            });
            const node = await controller.peers.forDescriptor({ addresses: [{ type: "udp", ip: "::1", port }] });
            const t0 = performance.now();
            await withTimeout(node.commission({ passcode, onAttestationFailure: () => true }), 60000, "commissioning");
            result.commissionMs.push(performance.now() - t0);
            if (round === 0) {
                const light = node.endpoints.for(1);
                const onOff = light.commandsOf(OnOffClient);
                for (let i = 0; i < samples; ++i) {
                    let t = performance.now();
                    await (i % 2 ? onOff.on() : onOff.off());
                    result.invokeMs.push(performance.now() - t);
                    t = performance.now();
                    await light.getStateOf(OnOffClient, ["onOff"], { includeKnownVersions: true });
                    result.readMs.push(performance.now() - t);
                }
                const events = light.eventsOf(OnOffClient);
                for (let i = 0; i < Math.min(samples, 10); ++i) {
                    const want = !light.stateOf(OnOffClient).onOff;
                    const changed = new Promise(resolve => {
                        const fn = value => {
                            if (value === want) {
                                events.onOff$Changed.off(fn);
                                resolve();
                            }
                        };
                        events.onOff$Changed.on(fn);
                    });
                    const t = performance.now();
                    device.send(want ? "on" : "off");
                    await withTimeout(changed, 15000, "report");
                    result.reportMs.push(performance.now() - t);
                }
            }
            result.rssKb.push(peakRssKb(device.proc.pid));
            await withTimeout(node.decommission(), 20000, "decommission");
        } finally {
            if (controller !== undefined) await controller.close().catch(() => {});
            await device.stop();
        }
        const heap = device.lines.find(l => l.startsWith("heap high-water: "));
        if (heap !== undefined) result.heapBytes.push(Number(heap.split(" ")[2]));
    }
    emit({
        step: "bench",
        commissionMs: median(result.commissionMs),
        invokeMs: median(result.invokeMs),
        readMs: median(result.readMs),
        reportMs: median(result.reportMs),
        rssKb: Math.max(...result.rssKb.filter(x => x !== undefined)),
        heapBytes: result.heapBytes.length ? Math.max(...result.heapBytes) : undefined,
    });
}

// --- serve: a long-lived controller that a test drives step by step ----------------------------
// One JSON request per line on stdin ({"id", "op", ...}), one reply per line on stdout ({"id",
// "ok": true, ...} or {"id", "ok": false, "error"}). Controllers are named: each is a fabric of its
// own (its own node id, port and trust store). The device is only ever found by discovery.

// A minimal multicast DNS browse: PTR query for `service`, answers collected for `ms`.
async function mdnsBrowse(service, ms) {
    const encodeName = name => Buffer.concat([...name.split(".").map(l => Buffer.concat([Buffer.from([l.length]), Buffer.from(l)])), Buffer.from([0])]);
    const query = Buffer.concat([Buffer.from([0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0]), encodeName(`${service}.local`), Buffer.from([0, 12, 0, 1])]);
    const readName = (msg, at) => {
        const labels = [];
        let jumped = false;
        let end = at;
        for (let guard = 0; guard < 64 && at < msg.length; ++guard) {
            const len = msg[at];
            if (len === 0) {
                if (!jumped) end = at + 1;
                return [labels.join("."), end];
            }
            if ((len & 0xc0) === 0xc0) {
                if (!jumped) end = at + 2;
                jumped = true;
                at = ((len & 0x3f) << 8) | msg[at + 1];
                continue;
            }
            labels.push(msg.subarray(at + 1, at + 1 + len).toString("latin1"));
            at += 1 + len;
        }
        throw new Error("bad name");
    };
    const found = { instances: {}, addresses: [] };
    const entry = name => (found.instances[name] ??= { name });
    const parse = msg => {
        let at = 12;
        const qd = msg.readUInt16BE(4);
        const rrs = msg.readUInt16BE(6) + msg.readUInt16BE(8) + msg.readUInt16BE(10);
        for (let i = 0; i < qd; ++i) at = readName(msg, at)[1] + 4;
        for (let i = 0; i < rrs; ++i) {
            const [name, next] = readName(msg, at);
            const type = msg.readUInt16BE(next);
            const len = msg.readUInt16BE(next + 8);
            const data = next + 10;
            if (type === 12 && name.toLowerCase().endsWith(`${service}.local`.toLowerCase())) {
                const instance = readName(msg, data)[0];
                entry(instance).ptr = [...(entry(instance).ptr ?? []), name];
            } else if (type === 33) {
                entry(name).port = msg.readUInt16BE(data + 4);
                entry(name).target = readName(msg, data + 6)[0];
            } else if (type === 16) {
                const txt = [];
                for (let t = data; t < data + len; t += 1 + msg[t]) txt.push(msg.subarray(t + 1, t + 1 + msg[t]).toString("latin1"));
                entry(name).txt = txt;
            } else if (type === 28) {
                const a = msg.subarray(data, data + 16).toString("hex").match(/.{4}/g).join(":");
                if (!found.addresses.includes(a)) found.addresses.push(a);
            }
            at = data + len;
        }
    };
    const socket = createSocket({ type: "udp6", reuseAddr: true });
    socket.on("message", msg => {
        try {
            parse(msg);
        } catch {
            // not ours to judge here
        }
    });
    await new Promise(resolve => socket.bind(5353, "::", resolve));
    for (const iface of Object.keys(networkInterfaces())) {
        try {
            socket.addMembership("ff02::fb", `::%${iface}`);
        } catch {
            // an interface without multicast
        }
    }
    for (const iface of Object.keys(networkInterfaces())) {
        if (iface === "lo") continue;
        socket.setMulticastInterface(`::%${iface}`);
        await new Promise(resolve => socket.send(query, 5353, `ff02::fb%${iface}`, resolve));
    }
    await new Promise(resolve => setTimeout(resolve, ms));
    socket.close();
    found.instances = Object.values(found.instances).filter(i => i.ptr !== undefined);
    return found;
}

async function serve(options) {
    const { storage } = options;
    Logger.level = LogLevel.WARN;
    Environment.default.vars.set("storage.path", join(storage, "controllers"));
    const fabrics = new Map();

    const fabric = name => {
        const f = fabrics.get(name);
        if (f === undefined) throw new Error(`no controller ${name}`);
        return f;
    };
    const light = name => fabric(name).node.endpoints.for(1);
    const readOnOff = async name => {
        const state = await light(name).getStateOf(OnOffClient, ["onOff", "startUpOnOff"], { includeKnownVersions: true });
        return { onOff: state.onOff, startUpOnOff: state.startUpOnOff };
    };

    const ops = {
        // A controller of its own fabric finds the device by the manual code's discriminator over
        // mDNS and commissions it; strict attestation unless strict is false.
        async commission({ name, pairingCode, strict = true, timeoutMs = 120000 }) {
            if (fabrics.has(name)) throw new Error(`controller ${name} exists`);
            const controller = await ServerNode.create(ServerNode.RootEndpoint.with(ControllerBehavior), {
                id: `controller-${name}`,
                network: { port: CONTROLLER_PORT + fabrics.size },
                controller: { adminFabricLabel: `pelorix ${name}` },
            });
            const f = { controller, dcl: strict ? await offlineTrustStore(controller) : undefined, reports: [] };
            fabrics.set(name, f);
            await controller.start();
            const findings = [];
            const t0 = performance.now();
            f.node = await withTimeout(
                controller.peers.commission({ pairingCode, onAttestationFailure: attestationJudge(strict, findings) }),
                timeoutMs,
                "commissioning by discovery",
            );
            const ms = performance.now() - t0;
            light(name).eventsOf(OnOffClient).onOff$Changed.on(value => f.reports.push({ value, at: performance.now() }));
            return { ms, findings, nodeId: String(f.node.id) };
        },
        async invoke({ name, command, timeoutMs = 30000 }) {
            const t = performance.now();
            await withTimeout(light(name).commandsOf(OnOffClient)[command](), timeoutMs, `${command} invoke`);
            return { ms: performance.now() - t };
        },
        async read({ name, timeoutMs = 30000 }) {
            const t = performance.now();
            const state = await withTimeout(readOnOff(name), timeoutMs, "read");
            return { ...state, ms: performance.now() - t };
        },
        async fabrics({ name }) {
            const { commissionedFabrics } = await fabric(name).node.getStateOf(OperationalCredentialsClient, ["commissionedFabrics"], {
                includeKnownVersions: true,
            });
            return { commissionedFabrics };
        },
        // Reports of OnOff through the subscription: how many so far, or the first from `after` on
        // with `value`.
        reports({ name }) {
            return { count: fabric(name).reports.length };
        },
        async waitReport({ name, value, after = 0, timeoutMs = 30000 }) {
            const f = fabric(name);
            const t = performance.now();
            const deadline = t + timeoutMs;
            for (;;) {
                const hit = f.reports.slice(after).find(r => r.value === value);
                if (hit !== undefined) return { value: hit.value, index: f.reports.indexOf(hit) };
                if (performance.now() > deadline) throw new Error(`no report of ${value} through the subscription`);
                await new Promise(resolve => setTimeout(resolve, 20));
            }
        },
        // An enhanced commissioning window for another fabric, with a verifier made here.
        async openWindow({ name, passcode, discriminator, timeoutS = 300 }) {
            const salt = randomBytes(32);
            const iterations = 1000;
            const verifier = await spake2pVerifier(passcode, iterations, salt);
            await fabric(name).node.commandsOf(AdministratorCommissioningClient).openCommissioningWindow({
                commissioningTimeout: timeoutS, pakePasscodeVerifier: verifier, discriminator, iterations, salt,
            });
            return { pairingCode: ManualPairingCodeCodec.encode({ discriminator, passcode }) };
        },
        async decommission({ name, timeoutMs = 30000 }) {
            await withTimeout(fabric(name).node.decommission(), timeoutMs, "decommission");
            return {};
        },
        async close({ name }) {
            const f = fabric(name);
            fabrics.delete(name);
            await f.controller.close().catch(() => {});
            if (f.dcl !== undefined) await f.dcl.close().catch(() => {});
            return {};
        },
        async browse({ service, ms = 3000 }) {
            return await mdnsBrowse(service, ms);
        },
        async latency({ name, samples = 50 }) {
            const invokes = [];
            const reads = [];
            const onOff = light(name).commandsOf(OnOffClient);
            for (let i = 0; i < samples; ++i) {
                let t = performance.now();
                await withTimeout(i % 2 ? onOff.off() : onOff.on(), 30000, "invoke");
                invokes.push(performance.now() - t);
                t = performance.now();
                await withTimeout(readOnOff(name), 30000, "read");
                reads.push(performance.now() - t);
            }
            return { invokeMs: median(invokes), readMs: median(reads), samples };
        },
    };

    // Requests run one after the other: a test is a sequence of steps.
    for await (const line of createInterface({ input: process.stdin })) {
        if (line.trim() === "") continue;
        const request = JSON.parse(line);
        if (request.op === "quit") break;
        try {
            const op = ops[request.op];
            if (op === undefined) throw new Error(`unknown op ${request.op}`);
            emit({ id: request.id, ok: true, ...(await op(request)) });
        } catch (error) {
            emit({ id: request.id, ok: false, error: String(error?.stack ?? error) });
        }
    }
    for (const name of [...fabrics.keys()]) await ops.close({ name });
}

const [command, ...rest] = process.argv.slice(2);
try {
    if (command === "attestation") {
        await writeAttestation(rest[0], Number(rest[1]), Number(rest[2]));
    } else if (command === "decode") {
        decode(rest[0], rest[1]);
    } else if (command === "run") {
        await run(JSON.parse(rest[0]));
    } else if (command === "bench") {
        await bench(JSON.parse(rest[0]));
    } else if (command === "serve") {
        await serve(JSON.parse(rest[0]));
    } else {
        throw new Error(`unknown command ${command}`);
    }
    process.exit(0);
} catch (error) {
    emit({ error: String(error?.stack ?? error) });
    process.exit(1);
}
