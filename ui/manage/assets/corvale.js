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

// A button with data-generate="ID ID2 ..." fills the password fields of those ids with one new
// strong password (20 letters and digits from the browser's random source, none that reads
// like another), and shows it in the element of data-show (if any), where it can be read once.
document.addEventListener("click", (event) => {
  const button = event.target.closest("button[data-generate]");
  if (!button || !window.crypto) return;
  const alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  const bytes = new Uint32Array(20);
  window.crypto.getRandomValues(bytes);
  let password = "";
  for (const b of bytes) password += alphabet[b % alphabet.length];
  for (const id of button.dataset.generate.split(" ")) {
    const field = document.getElementById(id);
    if (field) field.value = password;
  }
  const shown = button.dataset.show && document.getElementById(button.dataset.show);
  if (shown) {
    shown.textContent = password;
    shown.hidden = false;
  }
});
