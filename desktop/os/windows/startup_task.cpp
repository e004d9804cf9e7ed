// The packaged program's startup task, through the Windows Runtime class
// Windows.ApplicationModel.StartupTask. Without package identity Windows has
// no task to give, and each call fails with its reason.

#include "desktop/os/startup_task.hpp"

#include "desktop/os/windows/win32_text.hpp"
#include "desktop/os/windows/winrt_abi.hpp"
#include "desktop/os/windows/winrt_calls.hpp"

namespace tavro::os {
namespace {

using namespace winrt;

Result<StartupTaskState> state_from(INT32 value) {
  if (value < 0 || value > static_cast<INT32>(StartupTaskState::EnabledByPolicy))
    return fail("unknown startup task state " + std::to_string(value));
  return static_cast<StartupTaskState>(value);
}

// Calls `use` with the task `task_id` of this package, in an apartment that
// lasts the whole call; any error names the task.
template <class Use>
auto on_task(const std::string& task_id, Use use) -> decltype(use(std::declval<IStartupTask*>())) {
  auto task_error = [&](const Error& error) { return std::unexpected(error.wrapped("startup task " + task_id)); };
  RuntimeApartment apartment;
  if (!apartment.joined) return task_error(apartment.joined.error());
  auto statics = class_factory<IStartupTaskStatics>(L"Windows.ApplicationModel.StartupTask", iid_startup_task_statics);
  if (!statics) return task_error(statics.error());
  auto id = make_hstring(wide_from_utf8(task_id));
  if (!id) return task_error(id.error());
  ComRef<IAsyncOperation<IStartupTask*>> lookup;
  if (HRESULT result = (*statics)->GetAsync(id->h, lookup.put()); FAILED(result))
    return task_error(runtime_error("cannot look it up", result));
  auto found = await_result(lookup.p);
  if (!found) return task_error(found.error());
  ComRef<IStartupTask> task(*found);
  if (!task) return task_error(runtime_error("not in this package", E_POINTER));
  auto done = use(task.p);
  if (!done) return task_error(done.error());
  return done;
}

}  // namespace

Result<StartupTaskState> startup_task_state(const std::string& task_id) {
  return on_task(task_id, [](IStartupTask* task) -> Result<StartupTaskState> {
    INT32 state = 0;
    if (HRESULT result = task->get_State(&state); FAILED(result))
      return std::unexpected(runtime_error("cannot read its state", result));
    return state_from(state);
  });
}

Result<StartupTaskState> startup_task_request_enable(const std::string& task_id) {
  return on_task(task_id, [](IStartupTask* task) -> Result<StartupTaskState> {
    // Windows may ask the user first; the answer is the task's new state.
    ComRef<IAsyncOperation<INT32>> request;
    if (HRESULT result = task->RequestEnableAsync(request.put()); FAILED(result))
      return std::unexpected(runtime_error("cannot turn it on", result));
    auto state = await_result(request.p);
    if (!state) return std::unexpected(state.error().wrapped("cannot turn it on"));
    return state_from(*state);
  });
}

Result<void> startup_task_disable(const std::string& task_id) {
  return on_task(task_id, [](IStartupTask* task) -> Result<void> {
    if (HRESULT result = task->Disable(); FAILED(result))
      return std::unexpected(runtime_error("cannot turn it off", result));
    return {};
  });
}

}  // namespace tavro::os
