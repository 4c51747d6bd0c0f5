// Test tool: compiles the shader program with the browser's own WGSL compiler (Tint) in headless
// Chromium and renders frames with it on WebGPU.
//
//   node webgpu_check.mjs <input.json> <output.json>
//
// input:  { "source": WGSL text, "frames": [{ "width", "height", "params": [u32 words],
//           "edits": [u32 words], "shade": [x, y, z], "finish": [x, y, z] }] }
// output: { "adapter": text, "messages": [{ "type", "message", "line", "column" }],
//           "errors": [text], "frames": [[grey levels]] }
// The page is a file:// page (a secure context, so WebGPU is offered); nothing is fetched.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [input_path, output_path] = process.argv.slice(2);
const input = JSON.parse(readFileSync(input_path, "utf8"));

const dir = mkdtempSync(join(tmpdir(), "quorin-webgpu-"));
const page_path = join(dir, "check.html");
writeFileSync(page_path, "<!doctype html><meta charset=utf-8><title>quorin.wgsl</title>");

async function render_in_page(input) {
    const out = { adapter: "", messages: [], errors: [], frames: [] };
    if (!navigator.gpu) {
        out.errors.push("navigator.gpu is missing");
        return out;
    }
    const adapter = await navigator.gpu.requestAdapter({ powerPreference: "high-performance" });
    if (!adapter) {
        out.errors.push("no WebGPU adapter");
        return out;
    }
    const info = adapter.info || {};
    out.adapter = [info.vendor, info.architecture, info.device, info.description].filter((s) => s).join(" ");
    const device = await adapter.requestDevice({
        label: "quorin",
        requiredLimits: {
            maxStorageBufferBindingSize: adapter.limits.maxStorageBufferBindingSize,
            maxBufferSize: adapter.limits.maxBufferSize,
        },
    });
    device.pushErrorScope("validation");
    const module = device.createShaderModule({ label: "quorin.wgsl", code: input.source });
    const compilation = await module.getCompilationInfo();
    for (const m of compilation.messages)
        out.messages.push({ type: m.type, message: m.message, line: m.lineNum, column: m.linePos });
    const S = GPUShaderStage.COMPUTE;
    const layout = device.createBindGroupLayout({
        label: "quorin",
        entries: [
            { binding: 0, visibility: S, buffer: { type: "uniform" } },
            { binding: 1, visibility: S, buffer: { type: "read-only-storage" } },
            ...[3, 4, 5, 6].map((binding) => ({ binding, visibility: S, buffer: { type: "storage" } })),
        ],
    });
    const pipeline_layout = device.createPipelineLayout({ label: "quorin", bindGroupLayouts: [layout] });
    const pipelines = ["shade_pass", "blur_a", "blur_b", "finish"].map((entryPoint) =>
        device.createComputePipeline({ label: entryPoint, layout: pipeline_layout, compute: { module, entryPoint } }));
    const setup_error = await device.popErrorScope();
    if (setup_error) {
        out.errors.push(setup_error.message);
        return out;
    }

    const U = GPUBufferUsage;
    for (const frame of input.frames) {
        device.pushErrorScope("validation");
        const n = frame.width * frame.height;
        const words = Math.ceil(n / 4) * 4;
        const upload = (label, list, usage) => {
            const data = new Uint32Array(list);
            const buffer = device.createBuffer({ label, size: data.byteLength, usage: usage | U.COPY_DST });
            device.queue.writeBuffer(buffer, 0, data);
            return buffer;
        };
        const params = upload("params", frame.params, U.UNIFORM);
        const edits = upload("edits", frame.edits, U.STORAGE);
        const storage = (label, size, extra = 0) => device.createBuffer({ label, size, usage: U.STORAGE | extra });
        const signal = storage("signal", 4 * n);
        const scratch = storage("scratch", 4 * n);
        const packed = storage("packed", words, U.COPY_SRC);
        const defocus = storage("defocus", 4 * n);
        const readback = device.createBuffer({ label: "readback", size: words, usage: U.MAP_READ | U.COPY_DST });
        const bind = device.createBindGroup({
            label: "quorin",
            layout,
            entries: [params, edits, signal, scratch, packed, defocus].map((buffer, k) => ({
                binding: [0, 1, 3, 4, 5, 6][k],
                resource: { buffer },
            })),
        });
        const encoder = device.createCommandEncoder({ label: "frame" });
        const pass = encoder.beginComputePass();
        pass.setBindGroup(0, bind);
        pipelines.forEach((pipeline, k) => {
            pass.setPipeline(pipeline);
            const g = k < 3 ? frame.shade : frame.finish;
            pass.dispatchWorkgroups(g[0], g[1], g[2]);
        });
        pass.end();
        encoder.copyBufferToBuffer(packed, 0, readback, 0, words);
        device.queue.submit([encoder.finish()]);
        await readback.mapAsync(GPUMapMode.READ);
        out.frames.push(Array.from(new Uint8Array(readback.getMappedRange()).subarray(0, n)));
        readback.unmap();
        const frame_error = await device.popErrorScope();
        if (frame_error) out.errors.push(frame_error.message);
    }
    return out;
}

let browser;
let code = 0;
try {
    browser = await chromium.launch({
        executablePath: process.env.QUORIN_CHROMIUM || "/usr/bin/chromium",
        args: [
            "--headless=new", "--no-sandbox", "--enable-unsafe-webgpu", "--enable-features=Vulkan",
            "--use-angle=swiftshader", "--use-webgpu-adapter=swiftshader", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
        ],
    });
    const page = await browser.newPage();
    page.setDefaultTimeout(300000);
    await page.goto("file://" + page_path);
    const result = await page.evaluate(render_in_page, input);
    writeFileSync(output_path, JSON.stringify(result));
} catch (error) {
    console.error(String(error && error.stack ? error.stack : error));
    code = 1;
} finally {
    if (browser) await browser.close();
    rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
