/*
 * Draws microscope frames with Vulkan compute shaders and hands the finished pixels back as bytes
 * in host memory. create picks a physical device and builds what lasts for the renderer's
 * lifetime: logical device, queue, pipeline layout and four pipelines. Each call of run then makes
 * its own buffers, descriptor set, command buffer and fence, records four passes and a copy,
 * submits them, waits and reads the result. render and pixels turn a microscope state into the
 * upload that run takes. Concurrent frames share only the Device, whose queue is guarded by a
 * mutex and whose loss flag, once set, makes every later run refuse.
 */
#include "core/gpu/gpu.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <atomic>
#include <string>
#include <optional>

#include <vulkan/vulkan.h>

#include "core/text.hpp"

namespace quorin::gpu {

// Joins the three shader texts in order with a newline between them, so the last line of one
// cannot run into the first line of the next. The 2 in the reservation is for those two newlines.
std::string shader_source() {
    const auto texts = shader_texts();
    std::string s;
    s.reserve(texts[0].size() + texts[1].size() + texts[2].size() + 2);
    s.append(texts[0]).append("\n").append(texts[1]).append("\n").append(texts[2]);
    return s;
}

GpuOptions GpuOptions::from_environment() {
    GpuOptions o;
    const char* v = std::getenv("QUORIN_GPU_ALLOW_CPU");
    // Only the exact text "1" turns the option on; an unset variable, "true" or "01" leaves
    // software devices excluded.
    o.allow_cpu_device = v != nullptr && std::string_view(v) == "1";
    return o;
}

// Computes the work group counts of the passes. Shading uses one group per 16 × 16 tile, rounded
// up, so 1000 × 500 pixels give 63 × 32 groups. The last pass counts packed words of four pixels,
// 256 words to a group, laid out in rows no longer than `limit`.
Dispatch dispatch_sizes(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
    Dispatch d;
    d.shade = {(width + 15) / 16, (height + 15) / 16, 1};
    // Widened before multiplying, since width times height can exceed 32 bits.
    const std::uint64_t n = static_cast<std::uint64_t>(width) * height;
    const std::uint64_t groups = ((n + 3) / 4 + 255) / 256;
    // A limit of 0 counts as 1, which keeps the division below defined.
    const std::uint64_t cap = std::max<std::uint32_t>(limit, 1);
    // For 1024 × 768 pixels there are 196608 words and 768 groups. With a limit of 65535 that is
    // one row of 768; with a limit of 500 it becomes 2 rows of 384. At least one row remains even
    // when there are no pixels.
    const std::uint64_t rows = std::max<std::uint64_t>((groups + cap - 1) / cap, 1);
    // Rounding up can make the grid slightly larger than needed: 769 groups in 2 rows become 385
    // each, 770 in all. The last pass can therefore be started for words past the end of the
    // image.
    const std::uint64_t per_row = (groups + rows - 1) / rows;
    d.finish = {static_cast<std::uint32_t>(per_row), static_cast<std::uint32_t>(rows), 1};
    return d;
}

namespace {

// A zeroed Vulkan create-info record of type T.
template <class T>
T vk(VkStructureType type) {
    // Value initialisation also clears pNext, flags and every count, so callers set only the
    // fields they need.
    T v{};
    v.sType = type;
    return v;
}

// The order is the execution order, and the index is shared with the pipelines array. run gives
// the first three entries the tile grid and the last one the word grid, so reordering here changes
// the dispatch sizes too.
constexpr std::array<const char*, 4> kEntryPoints{"shade_pass", "blur_a", "blur_b", "finish"};
// Binding numbers as the shader declares them; 2 is skipped. Position 0 is the uniform buffer and
// the rest are storage buffers, and the `bound` array in run must list its buffers in this same
// order.
constexpr std::array<std::uint32_t, 6> kBindings{0, 1, 3, 4, 5, 6};

// Lower is preferred: the high-performance choice first, software devices last.
int device_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 4;
        // Unrecognised device types still rank ahead of software devices.
        default: return 3;
    }
}

}  // namespace

// Owns the long-lived Vulkan objects. create fills it step by step and may abandon it at any step,
// so handles start null and the destructor releases only those that are set.
struct GpuRenderer::Device {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkShaderModule module = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::array<VkPipeline, 4> pipelines{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceLimits limits{};
    std::string name;
    bool cpu = false;
    bool robust = false;  // robustBufferAccess enabled
    // Longest row of groups allowed for the last pass; create replaces this value with the
    // device's own limit, possibly lowered by the options.
    std::uint32_t finish_limit = 65535;
    // Submissions to one queue must not overlap.
    mutable std::mutex queue_mutex;
    // Set once the driver reports the device lost; every later frame is refused at once.
    mutable std::atomic<bool> lost{false};

    ~Device() {
        if (device) {
            // Objects still in use by submitted work must not be destroyed, so the queue is
            // drained first.
            vkDeviceWaitIdle(device);
            for (VkPipeline p : pipelines)
                if (p) vkDestroyPipeline(device, p, nullptr);
            if (layout) vkDestroyPipelineLayout(device, layout, nullptr);
            if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            if (module) vkDestroyShaderModule(device, module, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        // The instance goes last because the device was created from it.
        if (instance) vkDestroyInstance(instance, nullptr);
    }

    // A memory type allowed by `bits` with all of `want`, preferring one with `prefer` too.
    std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags want,
                                             VkMemoryPropertyFlags prefer) const {
        // Fallback: the first type that has all of `want` but not all of `prefer`. The preference
        // is all or nothing, so a type with one of two preferred flags gains nothing over a type
        // with neither.
        std::optional<std::uint32_t> found;
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            // Bit i of the mask stands for memory type i, as Vulkan reports it in memoryTypeBits.
            if (!(bits & (1u << i))) continue;
            const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
            if ((flags & want) != want) continue;
            if ((flags & prefer) == prefer) return i;
            if (!found) found = i;
        }
        return found;
    }
};

GpuRenderer::GpuRenderer(std::unique_ptr<Device> device) : device_(std::move(device)) {}
// Defined here because the unique_ptr needs the complete Device type to delete it.
GpuRenderer::~GpuRenderer() = default;
const std::string& GpuRenderer::adapter_name() const { return device_->name; }
bool GpuRenderer::is_cpu_device() const { return device_->cpu; }
bool GpuRenderer::robust_buffer_access() const { return device_->robust; }
bool GpuRenderer::lost() const { return device_->lost.load(); }
std::uint64_t GpuRenderer::max_storage_range() const { return device_->limits.maxStorageBufferRange; }

// Builds a renderer, or returns null when there is no usable Vulkan device or a setup step fails.
// Each early return destroys the partly filled Device, which releases whatever had been made so
// far.
std::unique_ptr<GpuRenderer> GpuRenderer::create(const GpuOptions& options) {
    auto d = std::make_unique<Device>();

    auto app = vk<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "Quorin";
    app.apiVersion = VK_API_VERSION_1_1;
    auto ici = vk<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    if (vkCreateInstance(&ici, nullptr, &d->instance) != VK_SUCCESS) {
        // A failed call need not leave a usable handle; null keeps the destructor from destroying
        // it.
        d->instance = VK_NULL_HANDLE;
        return nullptr;
    }

    std::uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(d->instance, &count, nullptr) != VK_SUCCESS || count == 0) return nullptr;
    std::vector<VkPhysicalDevice> devices(count);
    // Only negative results are errors. VK_INCOMPLETE is positive and means more devices turned up
    // between the two calls; the ones already returned are still usable.
    if (vkEnumeratePhysicalDevices(d->instance, &count, devices.data()) < 0) return nullptr;
    // The second call may report fewer devices than the first, so the unused tail is dropped.
    devices.resize(count);

    // Starts above every value of device_rank, so the first suitable device is taken.
    int best_rank = 1 << 30;
    for (VkPhysicalDevice pd : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(pd, &props);
        if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && !options.allow_cpu_device) continue;
        if (props.apiVersion < VK_API_VERSION_1_1) continue;
        std::uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(pd, &families, nullptr);
        std::vector<VkQueueFamilyProperties> fam(families);
        vkGetPhysicalDeviceQueueFamilyProperties(pd, &families, fam.data());
        std::optional<std::uint32_t> family;
        // Takes the first queue family that can run compute work; graphics support is not asked
        // for.
        for (std::uint32_t i = 0; i < families && !family; ++i)
            if (fam[i].queueFlags & VK_QUEUE_COMPUTE_BIT) family = i;
        if (!family) continue;
        const int rank = device_rank(props.deviceType);
        // The strict comparison keeps the earlier device among equals: with two discrete GPUs, the
        // one enumerated first wins.
        if (rank < best_rank) {
            best_rank = rank;
            d->physical = pd;
            d->queue_family = *family;
            d->name = props.deviceName;
            d->cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
            d->limits = props.limits;
        }
    }
    if (!d->physical) return nullptr;
    vkGetPhysicalDeviceMemoryProperties(d->physical, &d->memory);

    const float priority = 1.0f;
    auto qci = vk<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueFamilyIndex = d->queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    // Bounds checks on every buffer access where the device offers them: an index past a
    // buffer then reads zero and writes nothing instead of touching other memory.
    VkPhysicalDeviceFeatures offered{};
    vkGetPhysicalDeviceFeatures(d->physical, &offered);
    VkPhysicalDeviceFeatures enabled{};
    // The only feature requested. Asking for one the device does not offer would make
    // vkCreateDevice fail, so the offered value is passed on.
    enabled.robustBufferAccess = offered.robustBufferAccess;
    d->robust = offered.robustBufferAccess == VK_TRUE;
    auto dci = vk<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.pEnabledFeatures = &enabled;
    if (vkCreateDevice(d->physical, &dci, nullptr, &d->device) != VK_SUCCESS) {
        d->device = VK_NULL_HANDLE;
        return nullptr;
    }
    vkGetDeviceQueue(d->device, d->queue_family, 0, &d->queue);

    const std::span<const std::uint32_t> spirv = shader_spirv();
    auto smci = vk<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan wants the size in bytes although pCode points to 32-bit words: 100 words are passed
    // as 400.
    smci.codeSize = spirv.size_bytes();
    smci.pCode = spirv.data();
    if (vkCreateShaderModule(d->device, &smci, nullptr, &d->module) != VK_SUCCESS) return nullptr;

    std::array<VkDescriptorSetLayoutBinding, kBindings.size()> binds{};
    // One descriptor per binding, with the same type rule that run uses when it writes the set;
    // the two must agree.
    for (std::size_t i = 0; i < kBindings.size(); ++i) {
        binds[i].binding = kBindings[i];
        binds[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        binds[i].descriptorCount = 1;
        binds[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    auto dslci = vk<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    dslci.bindingCount = static_cast<std::uint32_t>(binds.size());
    dslci.pBindings = binds.data();
    if (vkCreateDescriptorSetLayout(d->device, &dslci, nullptr, &d->set_layout) != VK_SUCCESS) return nullptr;
    auto plci = vk<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &d->set_layout;
    if (vkCreatePipelineLayout(d->device, &plci, nullptr, &d->layout) != VK_SUCCESS) return nullptr;

    // All four pipelines share one module and one layout and differ only in entry point, so run
    // can bind a single descriptor set once for all passes.
    std::array<VkComputePipelineCreateInfo, 4> cpci{};
    for (std::size_t i = 0; i < cpci.size(); ++i) {
        cpci[i].sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        cpci[i].stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        cpci[i].stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        cpci[i].stage.module = d->module;
        cpci[i].stage.pName = kEntryPoints[i];
        cpci[i].layout = d->layout;
    }
    if (vkCreateComputePipelines(d->device, VK_NULL_HANDLE, static_cast<std::uint32_t>(cpci.size()), cpci.data(),
                                 nullptr, d->pipelines.data()) != VK_SUCCESS)
        return nullptr;

    // Only the x limit matters here, because dispatch_sizes splits the last pass into rows by its
    // x count.
    d->finish_limit = d->limits.maxComputeWorkGroupCount[0];
    // The option can lower the device limit but not raise it, and 0 means no override. A small
    // value forces the multi-row layout even for small images.
    if (options.finish_group_limit != 0) d->finish_limit = std::min(d->finish_limit, options.finish_group_limit);
    return std::unique_ptr<GpuRenderer>(new GpuRenderer(std::move(d)));
}

namespace {

// The Vulkan objects of one frame, released together.
struct Frame {
    // Held by reference, so the Device must outlive the frame.
    const GpuRenderer::Device& d;
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceMemory> memories;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // The first failing call's result, VK_SUCCESS until one fails.
    VkResult failed = VK_SUCCESS;

    explicit Frame(const GpuRenderer::Device& device) : d(device) {}

    // Keeps `r` when it is the first failure; true when `r` succeeded.
    bool check(VkResult r) {
        if (r == VK_SUCCESS) return true;
        // Later failures leave the first one in place, so the message names the original cause.
        if (failed == VK_SUCCESS) failed = r;
        return false;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() {
        if (fence) vkDestroyFence(d.device, fence, nullptr);
        if (commands) vkDestroyCommandPool(d.device, commands, nullptr);
        if (pool) vkDestroyDescriptorPool(d.device, pool, nullptr);
        // Buffers are destroyed before the memory they are bound to is freed.
        for (VkBuffer b : buffers) vkDestroyBuffer(d.device, b, nullptr);
        for (VkDeviceMemory m : memories) vkFreeMemory(d.device, m, nullptr);
    }

    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        // False when host access needs an explicit flush or invalidate.
        bool coherent = true;
    };

    // A buffer of `size` bytes bound to its own memory; host-visible when `host`.
    std::optional<Buffer> buffer(VkDeviceSize size, VkBufferUsageFlags usage, bool host, bool cached = false) {
        Buffer b;
        auto bci = vk<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bci.size = size;
        bci.usage = usage;
        bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (!check(vkCreateBuffer(d.device, &bci, nullptr, &b.buffer))) return std::nullopt;
        // Registered at once, so that a failure further down still releases the buffer through the
        // destructor.
        buffers.push_back(b.buffer);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(d.device, b.buffer, &req);
        // A buffer the host does not touch has no required flags: device-local memory is
        // preferred, but any permitted type will do.
        const VkMemoryPropertyFlags want = host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT : 0;
        VkMemoryPropertyFlags prefer = host ? VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        if (cached) prefer |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        const auto type = d.memory_type(req.memoryTypeBits, want, prefer);
        if (!type) {
            // No Vulkan call failed here, so a result is recorded by hand; otherwise frame_failed
            // would have only VK_SUCCESS to report.
            check(VK_ERROR_OUT_OF_DEVICE_MEMORY);
            return std::nullopt;
        }
        b.coherent = (d.memory.memoryTypes[*type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
        auto mai = vk<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        // The driver's size can be larger than the requested one because of alignment and padding.
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = *type;
        if (!check(vkAllocateMemory(d.device, &mai, nullptr, &b.memory))) return std::nullopt;
        memories.push_back(b.memory);
        if (!check(vkBindBufferMemory(d.device, b.buffer, b.memory, 0))) return std::nullopt;
        return b;
    }

    // Copies `size` bytes into a host-visible buffer.
    bool fill(const Buffer& b, const void* data, VkDeviceSize size) {
        // `data` must hold `size` bytes and the buffer must be at least that large; neither is
        // checked.
        void* p = nullptr;
        if (!check(vkMapMemory(d.device, b.memory, 0, VK_WHOLE_SIZE, 0, &p))) return false;
        std::memcpy(p, data, size);
        bool ok = true;
        // Without coherent memory the device may not see the write until it is flushed. The whole
        // mapping is flushed, which avoids rounding a range to the device's atom size.
        if (!b.coherent) {
            auto range = vk<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
            range.memory = b.memory;
            range.size = VK_WHOLE_SIZE;
            ok = check(vkFlushMappedMemoryRanges(d.device, 1, &range));
        }
        vkUnmapMemory(d.device, b.memory);
        return ok;
    }
};

// Records a global memory barrier: writes of kind `src` in stage `from` become visible to accesses
// of kind `dst` in stage `to`, for all buffers at once.
void barrier(VkCommandBuffer cb, VkPipelineStageFlags from, VkAccessFlags src, VkPipelineStageFlags to,
             VkAccessFlags dst) {
    auto mb = vk<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    mb.srcAccessMask = src;
    mb.dstAccessMask = dst;
    vkCmdPipelineBarrier(cb, from, to, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// The refusal of a frame the device failed at `step` with `r`; a lost device is marked so.
SimError frame_failed(const GpuRenderer::Device& d, VkResult r, const char* step) {
    if (r == VK_ERROR_DEVICE_LOST) {
        // The flag is mutable and atomic, so it can be set through a const Device while other
        // threads are drawing.
        d.lost = true;
        return SimError::message(fill("GPU {} 设备丢失（{}）", {d.name, step}));
    }
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY)
        return SimError::message(fill("GPU {} 内存不足（{}）", {d.name, step}));
    return SimError::message(fill("GPU {} 出图失败（{}，VkResult {}）", {d.name, step, std::to_string(static_cast<int>(r))}));
}

}  // namespace

// Draws one frame and returns one byte per pixel. With `whole_words` the result keeps the padding
// of the last 32-bit word: 10 pixels give 12 bytes instead of 10.
Result<std::vector<std::uint8_t>> GpuRenderer::run(const FrameUpload& upload, bool whole_words) const {
    const Device& d = *device_;
    if (d.lost) return SimError::message(fill("GPU {} 设备已丢失", {d.name}));
    const std::uint32_t width = upload.params.size[0], height = upload.params.size[1];
    const std::size_t n = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> pixels(whole_words ? (n + 3) / 4 * 4 : n, 0);
    // An empty image is answered here, since Vulkan does not allow buffers of size 0.
    if (n == 0) return pixels;
    // Both sizes are in bytes, `words` too: 10 pixels need 40 bytes for one float each and 12
    // bytes for the packed result.
    const VkDeviceSize floats = 4 * static_cast<VkDeviceSize>(n);
    const VkDeviceSize words = (static_cast<VkDeviceSize>(n) + 3) / 4 * 4;
    // At least one edit is allocated, again because a buffer cannot be empty; a zeroed edit fills
    // the slot when there are none.
    const std::size_t edit_count = std::max<std::size_t>(upload.edits.size(), 1);
    const VkDeviceSize edit_bytes = sizeof(GpuEdit) * edit_count;
    if (upload.unheld_bodies > 0)
        return SimError::message(fill("GPU {} 只能画 {} 个提起的块，这一帧还有 {} 处引用更多的块",
                                      {d.name, std::to_string(kBodySlots), std::to_string(upload.unheld_bodies)}));
    // The packed buffer needs no check of its own, as `words` is never larger than `floats`.
    if (floats > d.limits.maxStorageBufferRange || edit_bytes > d.limits.maxStorageBufferRange)
        return SimError::message(fill("GPU {} 放不下这一帧：{} × {} 像素、{} 个编辑超出设备的存储缓冲区范围 {} 字节",
                                      {d.name, std::to_string(width), std::to_string(height),
                                       std::to_string(upload.edits.size()),
                                       std::to_string(d.limits.maxStorageBufferRange)}));

    // Its destructor releases everything made below on every way out, including the early returns.
    Frame frame(d);
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    const auto params = frame.buffer(sizeof(Params), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
    const auto edits = frame.buffer(edit_bytes, kStorage, true);
    const auto signal = frame.buffer(floats, kStorage, false);
    const auto scratch = frame.buffer(floats, kStorage, false);
    const auto packed = frame.buffer(words, kStorage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
    const auto defocus = frame.buffer(floats, kStorage, false);
    // Cached memory is preferred because the host reads this buffer, and uncached reads are slow.
    const auto readback = frame.buffer(words, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, true);
    // All seven allocations are attempted before this test; the frame has kept the first failure
    // among them.
    if (!params || !edits || !signal || !scratch || !packed || !defocus || !readback)
        return frame_failed(d, frame.failed, "缓冲区");
    if (!frame.fill(*params, &upload.params, sizeof(Params))) return frame_failed(d, frame.failed, "上传参数");
    const GpuEdit zero{};
    if (!frame.fill(*edits, upload.edits.empty() ? &zero : upload.edits.data(), edit_bytes))
        return frame_failed(d, frame.failed, "上传编辑");

    // Exactly enough for the single set: one uniform and five storage descriptors, matching the
    // six entries of kBindings.
    const std::array<VkDescriptorPoolSize, 2> sizes{{{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 5}}};
    auto dpci = vk<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    dpci.maxSets = 1;
    dpci.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    dpci.pPoolSizes = sizes.data();
    if (!frame.check(vkCreateDescriptorPool(d.device, &dpci, nullptr, &frame.pool)))
        return frame_failed(d, frame.failed, "描述符池");
    auto dsai = vk<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    dsai.descriptorPool = frame.pool;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &d.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!frame.check(vkAllocateDescriptorSets(d.device, &dsai, &set))) return frame_failed(d, frame.failed, "描述符集");
    const std::array<VkBuffer, kBindings.size()> bound{params->buffer, edits->buffer,  signal->buffer,
                                                       scratch->buffer, packed->buffer, defocus->buffer};
    std::array<VkDescriptorBufferInfo, kBindings.size()> infos{};
    std::array<VkWriteDescriptorSet, kBindings.size()> writes{};
    for (std::size_t i = 0; i < kBindings.size(); ++i) {
        // The write records point into this array, so it has to stay alive until
        // vkUpdateDescriptorSets returns.
        infos[i] = {bound[i], 0, VK_WHOLE_SIZE};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = kBindings[i];
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(d.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);

    auto cpci = vk<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    cpci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    cpci.queueFamilyIndex = d.queue_family;
    if (!frame.check(vkCreateCommandPool(d.device, &cpci, nullptr, &frame.commands)))
        return frame_failed(d, frame.failed, "命令池");
    auto cbai = vk<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cbai.commandPool = frame.commands;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (!frame.check(vkAllocateCommandBuffers(d.device, &cbai, &cb))) return frame_failed(d, frame.failed, "命令缓冲区");

    auto begin = vk<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!frame.check(vkBeginCommandBuffer(cb, &begin))) return frame_failed(d, frame.failed, "录制命令");
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, d.layout, 0, 1, &set, 0, nullptr);
    const Dispatch sizes_of = dispatch_sizes(width, height, d.finish_limit);
    constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    for (std::size_t i = 0; i < 4; ++i) {
        // Each pass works on buffers that earlier passes wrote. Without the barrier the GPU could
        // overlap the dispatches and read unfinished data.
        if (i > 0)
            barrier(cb, kCompute, VK_ACCESS_SHADER_WRITE_BIT, kCompute,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, d.pipelines[i]);
        const auto& g = i < 3 ? sizes_of.shade : sizes_of.finish;
        vkCmdDispatch(cb, g[0], g[1], g[2]);
    }
    // The copy must wait for the last pass to finish writing the packed pixels.
    barrier(cb, kCompute, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    const VkBufferCopy copy{0, 0, words};
    vkCmdCopyBuffer(cb, packed->buffer, readback->buffer, 1, &copy);
    // Waiting on the fence does not by itself make the copied bytes visible to host reads; this
    // barrier does.
    barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_HOST_READ_BIT);
    if (!frame.check(vkEndCommandBuffer(cb))) return frame_failed(d, frame.failed, "录制命令");

    auto fci = vk<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (!frame.check(vkCreateFence(d.device, &fci, nullptr, &frame.fence))) return frame_failed(d, frame.failed, "栅栏");
    auto submit = vk<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    {
        // The lock covers only the submission. The wait lies outside it, so another thread can
        // submit its frame while this one is running.
        const std::lock_guard lock(d.queue_mutex);
        if (!frame.check(vkQueueSubmit(d.queue, 1, &submit, frame.fence))) return frame_failed(d, frame.failed, "提交");
    }
    // Waits without a practical time limit. The buffers and pools must not be released while the
    // GPU is using them, and the frame's destructor releases them on return.
    if (!frame.check(vkWaitForFences(d.device, 1, &frame.fence, VK_TRUE, UINT64_MAX)))
        return frame_failed(d, frame.failed, "等待");

    void* mapped = nullptr;
    if (!frame.check(vkMapMemory(d.device, readback->memory, 0, VK_WHOLE_SIZE, 0, &mapped)))
        return frame_failed(d, frame.failed, "读回");
    bool ok = true;
    // The counterpart of the flush in fill: discards stale cached data before the host reads
    // non-coherent memory.
    if (!readback->coherent) {
        auto range = vk<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
        range.memory = readback->memory;
        range.size = VK_WHOLE_SIZE;
        ok = frame.check(vkInvalidateMappedMemoryRanges(d.device, 1, &range));
    }
    // The vector is at most `words` bytes long, so for 10 pixels either 10 or 12 of the 12 mapped
    // bytes are copied.
    if (ok) std::memcpy(pixels.data(), mapped, pixels.size());
    vkUnmapMemory(d.device, readback->memory);
    if (!ok) return frame_failed(d, frame.failed, "读回");
    return pixels;
}

// Packs the frame setup, scene, cure fields and seed into one upload and passes on the result of
// run, refusals included.
Result<std::vector<std::uint8_t>> GpuRenderer::pixels(const FrameSetup& frame, const Scene& scene,
                                                      std::span<const CureField> cure_fields,
                                                      std::uint64_t seed) const {
    return run(frame_upload(frame, scene, cure_fields, seed));
}

// Produces a complete Image: derives the frame setup from the state and the request, draws it and
// attaches the metadata. The scene pointer is dereferenced unchecked, so `state` must carry a
// scene.
Result<Image> GpuRenderer::render(const MicroscopeState& state, const ImageRequest& request,
                                  std::uint64_t seed) const {
    const FrameSetup frame = imaging::frame_setup(state, request);
    QUORIN_TRY_ASSIGN(pixels_of, pixels(frame, *state.scene, state.cure_fields, seed));
    Image img;
    img.state = state;
    img.pixels = std::move(pixels_of);
    // Taken from the frame setup, where it was derived, while the width and height below come
    // straight from the request.
    img.pixel_size = frame.pixel_size;
    img.width = request.width;
    img.height = request.height;
    img.beam = request.beam;
    return img;
}

}  // namespace quorin::gpu
