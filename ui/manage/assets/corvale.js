// corvale's own script for the management pages: nothing on a page needs it to work.
//
// A button with data-copy="ID" copies the text of the element ID to the clipboard, and says so
// on itself for a moment (and in its data-state: "copied" or "failed").
document.addEventListener("click", (event) => {
  const button = event.target.closest("button[data-copy]");
  if (!button) return;
  const source = document.getElementById(button.dataset.copy);
  if (!source || !navigator.clipboard) return;
  const label = button.textContent;
  navigator.clipboard.writeText(source.textContent).then(
    () => { button.textContent = "Copied"; button.dataset.state = "copied"; },
    () => { button.textContent = "Copy failed"; button.dataset.state = "failed"; });
  setTimeout(() => { button.textContent = label; }, 2000);
});
