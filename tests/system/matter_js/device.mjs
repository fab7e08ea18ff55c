// A matter.js On/Off Light with matter-light's command line (--kvs DIR, --port, --passcode,
// --discriminator), stdin commands and output lines, for the side-by-side benchmark.
import { Environment, Logger, LogLevel, ServerNode, VendorId } from "@matter/main";
import { OnOffLightDevice } from "@matter/main/devices";
import { createInterface } from "node:readline";

const args = process.argv.slice(2);
const opt = name => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : undefined;
};
Logger.level = LogLevel.WARN;
Environment.default.vars.set("storage.path", opt("kvs") ?? "matterjs-device");

const node = await ServerNode.create({
    id: "light",
    network: { port: Number(opt("port") ?? 5540) },
    commissioning: { passcode: Number(opt("passcode") ?? 20202021), discriminator: Number(opt("discriminator") ?? 3840) },
    productDescription: { name: "matter.js light", deviceType: OnOffLightDevice.deviceType },
    basicInformation: { vendorName: "matter.js", vendorId: VendorId(0xfff1), productName: "light", productId: 0x8000 },
});
const light = await node.add(OnOffLightDevice, { id: "light" });
light.events.onOff.onOff$Changed.on(value => console.log(`OnOff: ${value ? "on" : "off"}`));
node.lifecycle.decommissioned?.on?.(() => console.log("Commissioning window open"));
await node.start();
console.log("matter-light ready (matter.js)");

createInterface({ input: process.stdin }).on("line", async line => {
    if (line === "on" || line === "off") await light.set({ onOff: { onOff: line === "on" } });
    if (line === "toggle") await light.set({ onOff: { onOff: !light.state.onOff.onOff } });
});
const stop = async () => {
    await node.close();
    process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
