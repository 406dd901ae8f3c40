// Fetches the fixture data and shows it on the page.
const app = document.getElementById("app");

fetch("/assets/data.json")
  .then((response) => response.json())
  .then((data) => {
    app.textContent = `${data.greeting} (${data.items.length} items)`;
    app.dataset.ready = "done";
  });
