#pragma once
// The main window: hosts the engine's view (the application code's root
// widget) and registers the native plug-ins. Created by the runner's start-up.

#include "runner/engine/engine_project.h"
#include "runner/engine/view_controller.h"
#include "runner/runner_window.h"

#include <memory>

namespace tavelo {

class EngineWindow : public RunnerWindow
{
    Q_OBJECT
public:
    explicit EngineWindow(EngineProject project);
    ~EngineWindow() override;

    ViewController* viewController() const { return _controller.get(); }

protected:
    bool onCreate() override;
    void onDestroy() override;

private:
    EngineProject _project;
    std::unique_ptr<ViewController> _controller;
};

} // namespace tavelo
