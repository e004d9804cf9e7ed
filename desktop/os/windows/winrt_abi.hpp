#pragma once

// The few Windows Runtime interfaces the packaged program calls (toasts and
// its startup task), declared here because mingw-w64 ships none of them.
// Each interface id and method order is the Windows SDK's (10.0.26100), for
// the interface named beside it; a method we never call keeps its slot with
// a placeholder signature of the same width.

#include <inspectable.h>
#include <windows.h>
#include <winstring.h>

namespace tavro::os::winrt {

// Windows.Data.Xml.Dom.IXmlDocument: only passed on, never called.
constexpr IID iid_xml_document = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
struct IXmlDocument : IInspectable {};

// Windows.Data.Xml.Dom.IXmlDocumentIO
constexpr IID iid_xml_document_io = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** operation) = 0;
};

// Windows.UI.Notifications.IToastNotification: only passed on.
struct IToastNotification : IInspectable {};

// Windows.UI.Notifications.IToastNotificationFactory
constexpr IID iid_toast_notification_factory = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content, IToastNotification** value) = 0;
};

// Windows.UI.Notifications.IToastNotifier
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** result) = 0;
};

// Windows.UI.Notifications.IToastNotificationManagerStatics
constexpr IID iid_toast_notification_manager_statics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id, IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(INT32 type, IXmlDocument** result) = 0;
};

// Windows.Foundation.IAsyncOperation<T>: the completion handler slots are
// not used (completion is awaited through IAsyncInfo).
template <class T>
struct IAsyncOperation : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(T* results) = 0;
};

// Windows.Foundation.IAsyncInfo, which every asynchronous operation has.
constexpr IID iid_async_info = {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
enum AsyncState : INT32 { async_started = 0, async_completed = 1, async_canceled = 2, async_error = 3 };
struct IAsyncInfo : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncState* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Windows.ApplicationModel.IStartupTask. Its state is the enumeration
// StartupTaskState (Disabled 0, DisabledByUser 1, Enabled 2,
// DisabledByPolicy 3, EnabledByPolicy 4).
struct IStartupTask : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RequestEnableAsync(IAsyncOperation<INT32>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE Disable() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TaskId(HSTRING* value) = 0;
};

// Windows.ApplicationModel.IStartupTaskStatics
constexpr IID iid_startup_task_statics = {0xee5b60bd, 0xa148, 0x41a7, {0xb2, 0x6e, 0xe8, 0xb8, 0x8a, 0x1e, 0x62, 0xf8}};
struct IStartupTaskStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetForCurrentPackageAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAsync(HSTRING task_id, IAsyncOperation<IStartupTask*>** operation) = 0;
};

}  // namespace tavro::os::winrt
