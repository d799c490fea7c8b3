#pragma once
// What the main dialog knows of the automation object that a bus client
// holds: only that it must be told when the dialog goes away, so that the
// object never points at a destroyed dialog. The object lives in the program
// (src/app); the dialog stays free of the bus.

namespace tolvar {

class DialogAutomation {
 public:
  // The dialog is being destroyed: drop every pointer to it.
  virtual void ForgetDialog() = 0;

 protected:
  ~DialogAutomation() = default;
};

}  // namespace tolvar
