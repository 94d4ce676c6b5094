// The NumPy memory handler of large result arrays (result_memory.hpp).
//
// A block is a private anonymous mapping of whole pages (huge pages from
// 4 MiB on); the handler remembers every block it handed out, so a free,
// which NumPy makes with the array's size at that moment, is matched by
// address, and anything else it is given (small arrays, a block the array
// grew into by plain realloc) goes to the C allocator. A dead array's block
// is kept for the next array of about its size, up to a bound on what an
// idle process holds; the oldest kept blocks are unmapped first.
#include "result_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine_rows.hpp"

namespace tarsel_py {

namespace {

// The handler's name, which the tests also read back through NumPy.
constexpr char kHandlerName[] = "tarsel_kept_result_memory";
// Smaller arrays are plain malloc memory: the C allocator reuses its heap
// for them without new page faults.
constexpr std::size_t kPoolFrom = std::size_t{128} << 10;
// From this size a block is aligned to and advised onto huge pages, as
// NumPy does for its own large arrays.
constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
constexpr std::size_t kPage = 4096;
// What dead arrays leave kept at most. 256 MiB holds the columns of some
// 450,000 orbits; beyond it the oldest blocks are unmapped.
constexpr std::size_t kKeepAtMost = std::size_t{256} << 20;
constexpr std::size_t kKeepBlocks = 64;

struct Block {
  void* base = nullptr;
  std::size_t bytes = 0;
};

Block map_block(std::size_t size) {
  if (size >= kHugeFrom) {
    try {
      const RowMapping m = row_memory::map(size);
      return Block{m.base, m.bytes};
    } catch (const std::bad_alloc&) {
      return Block{};
    }
  }
  const std::size_t bytes = (size + kPage - 1) & ~(kPage - 1);
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return Block{};
  return Block{base, bytes};
}

void unmap_block(Block b) { ::munmap(b.base, b.bytes); }

class Pool {
 public:
  // A block of at least `size` bytes, null when none can be had; `fresh`
  // tells whether it was just mapped (and so reads as zeros).
  void* take(std::size_t size, bool& fresh) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The smallest kept block that fits, if it is at most twice the size:
      // a larger one would hold memory the array never uses.
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->bytes >= size && it->bytes / 2 <= size && (best == kept_.end() || it->bytes < best->bytes)) best = it;
      }
      if (best != kept_.end()) {
        const Block b = *best;
        kept_.erase(best);
        kept_bytes_ -= b.bytes;
        live_.emplace(b.base, b);
        fresh = false;
        return b.base;
      }
    }
    const Block b = map_block(size);
    if (b.base == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    live_.emplace(b.base, b);
    fresh = true;
    return b.base;
  }

  // The block handed out at `ptr`, taken off the live ones; none when `ptr`
  // is not one.
  std::optional<Block> release_live(void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(ptr);
    if (it == live_.end()) return std::nullopt;
    const Block b = it->second;
    live_.erase(it);
    return b;
  }

  std::optional<std::size_t> live_bytes(void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(ptr);
    if (it == live_.end()) return std::nullopt;
    return it->second.bytes;
  }

  void give_back(Block b) {
    std::vector<Block> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (b.bytes > kKeepAtMost) {
        dropped.push_back(b);
      } else {
        kept_.push_back(b);
        kept_bytes_ += b.bytes;
        while (kept_bytes_ > kKeepAtMost || kept_.size() > kKeepBlocks) {
          dropped.push_back(kept_.front());
          kept_bytes_ -= kept_.front().bytes;
          kept_.erase(kept_.begin());
        }
      }
    }
    for (const Block& d : dropped) unmap_block(d);
  }

  result_memory::Figures figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_memory::Figures{kept_bytes_, kept_.size(), live_.size()};
  }

 private:
  std::mutex mutex_;
  std::vector<Block> kept_;  // oldest first
  std::size_t kept_bytes_ = 0;
  std::unordered_map<void*, Block> live_;
};

Pool& pool_of(void* ctx) { return *static_cast<Pool*>(ctx); }

void* handler_malloc(void* ctx, std::size_t size) {
  if (size < kPoolFrom) return std::malloc(size);
  bool fresh = false;
  return pool_of(ctx).take(size, fresh);
}

void* handler_calloc(void* ctx, std::size_t count, std::size_t element) {
  if (element != 0 && count > static_cast<std::size_t>(-1) / element) return nullptr;
  const std::size_t size = count * element;
  if (size < kPoolFrom) return std::calloc(count, element);
  bool fresh = false;
  void* p = pool_of(ctx).take(size, fresh);
  if (p != nullptr && !fresh) std::memset(p, 0, size);
  return p;
}

void handler_free(void* ctx, void* ptr, std::size_t) {
  if (ptr == nullptr) return;
  Pool& pool = pool_of(ctx);
  if (auto block = pool.release_live(ptr)) {
    pool.give_back(*block);
    return;
  }
  std::free(ptr);
}

// An array grown or shrunk in place (ndarray.resize): a block of ours that
// is large enough stays, one that is not is copied into a new allocation of
// this handler; malloc memory is left to realloc.
void* handler_realloc(void* ctx, void* ptr, std::size_t size) {
  if (ptr == nullptr) return handler_malloc(ctx, size);
  Pool& pool = pool_of(ctx);
  const std::optional<std::size_t> bytes = pool.live_bytes(ptr);
  if (!bytes) return std::realloc(ptr, size);
  if (size <= *bytes) return ptr;
  void* grown = handler_malloc(ctx, size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, ptr, *bytes);
  handler_free(ctx, ptr, *bytes);
  return grown;
}

// The process's handler and its capsule, made once and never freed: every
// array made through it holds the capsule, and arrays may die at any time
// up to the interpreter's end.
PyDataMem_Handler* handler() {
  static PyDataMem_Handler* h = [] {
    auto* made = new PyDataMem_Handler{};
    std::strncpy(made->name, kHandlerName, sizeof made->name - 1);
    made->version = 1;
    made->allocator = PyDataMemAllocator{new Pool, handler_malloc, handler_calloc, handler_realloc, handler_free};
    return made;
  }();
  return h;
}

PyObject* handler_capsule() {
  static PyObject* capsule = nullptr;  // made under the interpreter lock
  if (capsule == nullptr) capsule = PyCapsule_New(handler(), "mem_handler", nullptr);
  return capsule;
}

}  // namespace

std::optional<result_memory::Figures> result_memory::figures_of(PyObject* array) {
  if (!PyArray_Check(array)) return std::nullopt;
  PyObject* capsule = PyArray_HANDLER(reinterpret_cast<PyArrayObject*>(array));
  if (capsule == nullptr || !PyCapsule_IsValid(capsule, "mem_handler")) return std::nullopt;
  auto* h = static_cast<PyDataMem_Handler*>(PyCapsule_GetPointer(capsule, "mem_handler"));
  // By name, not address: a test module built from these sources has its
  // own copy of the handler, and asks about the one the array came from.
  if (h == nullptr || h->version != 1 || std::strcmp(h->name, kHandlerName) != 0) return std::nullopt;
  return pool_of(h->allocator.ctx).figures();
}

PooledArrays::PooledArrays() {
  PyObject* capsule = handler_capsule();
  if (capsule == nullptr) return;
  previous_ = PyDataMem_SetHandler(capsule);
}

PooledArrays::~PooledArrays() {
  if (previous_ == nullptr) return;
  // Putting the earlier handler back cannot fail short of memory for the
  // context's new value; an exception already set is kept.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* ours = PyDataMem_SetHandler(previous_);
  if (ours == nullptr) PyErr_Clear();
  Py_XDECREF(ours);
  Py_DECREF(previous_);
  PyErr_Restore(type, value, traceback);
}

}  // namespace tarsel_py
