// Where a pointer clicks an element, as a person does: once it is shown and enabled and has stopped
// moving (the page lays out what it loads, and a click aimed before that lands where the element
// was). An expression for the tab to evaluate; it resolves with the element's centre.
export function clickPoint(selector, ms = 20000) {
  return `(async () => {
    const e = document.querySelector(${JSON.stringify(selector)});
    if (!e)
      throw new Error('no element ${selector.replace(/'/g, '')}');
    // The next frame, or 2 s: a headless window at times draws no frame for a while, and the element's
    // place can be read without one.
    const frame = () => new Promise((r) => {
      const late = setTimeout(r, 2000);
      requestAnimationFrame(() => { clearTimeout(late); r(); });
    });
    const until = Date.now() + ${ms};
    let last = '';
    for (;;) {
      e.scrollIntoView({ block: 'center' });  // as a reader scrolls to it
      await frame();
      const r = e.getBoundingClientRect();
      const now = [r.x, r.y, r.width, r.height].join(' ');
      if (now === last && r.width > 0 && !e.disabled && !e.closest('[hidden]'))
        return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
      if (Date.now() > until)
        throw new Error('${selector.replace(/'/g, '')} is not there to click: ' + (e.disabled ? 'disabled' : 'hidden or moving'));
      last = now;
      await new Promise((r) => setTimeout(r, 50));
    }
  })()`;
}
